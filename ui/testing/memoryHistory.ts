// The host's update history for store tests: the same operations over a Map.
// Hand one instance to a second NodeHost to play a restart of the app.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { basename } from 'node:path';

type Row = Record<string, unknown> & { id: string; job: string; outcome: string };

export class MemoryHistory {
  /** Rows by id, in the order first written (the database's row order). */
  readonly rows = new Map<string, Row>();
  /** How many writes arrived. */
  writes = 0;

  answer(op: string, args: Record<string, unknown> = {}): unknown {
    if (op === 'record') {
      const rec = { ...(args.record as Row) };
      if (!rec.id || !rec.job) throw 'invalid record';
      this.writes++;
      const path = rec.imagePath as string | undefined;
      delete rec.imagePath;
      const old = this.rows.get(rec.id);
      if (path) {
        rec.image = basename(path);
        // An unreadable image still leaves its record, without a digest.
        try {
          rec.image_sha256 = createHash('sha256').update(readFileSync(path)).digest('hex');
        } catch {
          rec.image_sha256 = '';
        }
      } else {
        rec.image = old?.image ?? '';
        rec.image_sha256 = old?.image_sha256 ?? '';
      }
      this.rows.set(rec.id, rec);
      return null;
    }
    const all = [...this.rows.values()];
    if (op === 'jobs') {
      const jobs: string[] = [];
      for (const r of all) if (!jobs.includes(r.job)) jobs.push(r.job);
      return jobs
        .reverse()
        .slice(0, Number(args.limit ?? 100))
        .map((job) => {
          const rs = all.filter((r) => r.job === job);
          const count = (f: (o: string) => boolean) => rs.filter((r) => f(r.outcome)).length;
          return {
            job,
            kind: String(rs[0].job_kind ?? ''),
            started: rs.map((r) => String(r.started ?? '')).sort()[0] ?? '',
            finished: rs.map((r) => String(r.finished ?? '')).sort().at(-1) ?? '',
            devices: rs.length,
            verified: count((o) => o === 'verified'),
            failed: count((o) => ['still old version', 'refused', 'failed', 'cancelled'].includes(o)),
            notBack: count((o) => o === 'not back'),
            inProgress: count((o) => o === 'in progress'),
          };
        });
    }
    if (op === 'job') {
      return all
        .filter((r) => r.job === args.job)
        .sort((a, b) => Number(a.seq ?? 0) - Number(b.seq ?? 0))
        .map((r) => ({ ...r }));
    }
    if (op === 'pending') return all.filter((r) => r.outcome === 'in progress').map((r) => ({ ...r }));
    if (op === 'context') return { computer: 'test-computer' };
    if (op === 'clear') {
      this.rows.clear();
      return null;
    }
    throw `the history service's operation ${op} is not enabled`;
  }
}
