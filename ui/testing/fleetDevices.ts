// Simulated devices for the fleet of the end-to-end tests.

/** What every amp of the vendor announces, before its own fields. */
export const AMP_TXT = { vendor_id: '1', software_id: '1', model_id: '1001', vendor: 'Dravon' };

/**
 * One simulated amp of the vendor at `address`, port 8080, without a web page;
 * `txt` adds to or replaces the announced fields, `extra` the device's others.
 */
export function fleetAmp(id: string, name: string, address: string, txt: Record<string, unknown> = {}, extra: object = {}) {
  return {
    id,
    name,
    host: `${id}.local.`,
    addresses: [address],
    port: 8080,
    web: false,
    txt: { ...AMP_TXT, ...txt },
    ...extra,
  };
}
