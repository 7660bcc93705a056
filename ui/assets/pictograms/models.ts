// Model-id rules for choosing a device pictogram.

export function isAmpModel(modelId: number): boolean {
  return modelId <= 10000;
}

export function isDarkPanelModel(modelId: number): boolean {
  return modelId === 10001 || modelId === 10002 || modelId === 10004;
}

export function isWhitePanelModel(modelId: number): boolean {
  return modelId === 10003 || modelId === 10005;
}

export type PictogramKind = 'amp' | 'darkPanel' | 'whitePanel' | null;

export function pictogramFor(modelId: number): PictogramKind {
  if (isAmpModel(modelId)) return 'amp';
  if (isDarkPanelModel(modelId)) return 'darkPanel';
  if (isWhitePanelModel(modelId)) return 'whitePanel';
  return null;
}
