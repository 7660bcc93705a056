// The relay and the web-process extension are C++ with script inside; this
// library is TypeScript. Their shared names live in src/webext/names.h: every
// one must match its constant here, and every such name written in the C++
// sources must be one of them.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import * as wire from './wire';

const src = (path: string) => readFileSync(join(__dirname, '..', '..', 'src', path), 'utf8');

const header = src('webext/names.h');
const names = new Map([...header.matchAll(/inline constexpr const char\* (k\w+) = "([^"]*)";/g)].map((m) => [m[1], m[2]]));
const sources: Record<string, string> = {
  relay: src('shell/webkit_bridge_transport.cpp'),
  transportHeader: src('shell/webkit_bridge_transport.h'),
  extension: src('webext/block_extension.cpp'),
};

describe('names shared by the host, the extension and the page', () => {
  it('spells every name of the page library as the host does', () => {
    const pairs: Array<[string, string]> = [
      ['kCall', wire.CALL],
      ['kReply', wire.REPLY],
      ['kEvent', wire.EVENT],
      ['kPing', wire.PING],
      ['kReady', wire.READY],
      ['kBlockGetEvent', wire.BLOCK_GET],
      ['kBlockPutEvent', wire.BLOCK_PUT],
      ['kBlock', wire.BLOCK],
      ['kOutbox', wire.BLOCK_OUTBOX],
    ];
    for (const [key, value] of pairs) expect([key, names.get(key)]).toEqual([key, value]);
  });

  it('writes in the C++ sources only names the header holds, and uses each of them', () => {
    const known = new Set(names.values());
    const pattern = /['"](hm-[a-z-]+|hm)['"]|\b(__hm\w+)|\.(hm)\b/g;
    const used = new Set<string>();
    for (const [file, text] of Object.entries(sources)) {
      for (const m of text.matchAll(pattern)) {
        const name = m[1] ?? m[2] ?? m[3];
        // memfd names are labels for the kernel's listing, not shared names
        if (name === 'hm-block' && /memfd_create\("hm-block"/.test(text)) continue;
        expect([file, name, known.has(name)]).toEqual([file, name, true]);
        used.add(name);
      }
    }
    const header = [...names.entries()].filter(([key]) => !['kWorld', 'kHandler', 'kBlockGet', 'kBlockPut'].includes(key));
    for (const [key, value] of header) expect([key, used.has(value)]).toEqual([key, true]);
    // the rest are taken by the C++ code from the header itself
    expect(sources.transportHeader).toMatch(/kBridgeWorld = names::kWorld/);
    expect(sources.transportHeader).toMatch(/kBridgeHandler = names::kHandler/);
    expect(sources.extension).toMatch(/hm::names::kBlockGet/);
  });
});
