// Reads a pprof profile with npm's pprof-format, a decoder that shares no
// code with the capture's writer, and prints what the test compares:
//   type NAME UNIT            each sample type, in order
//   time NANOS / duration NANOS
//   mapping FILE BUILD-ID     each mapping
//   THREAD;OUTER;...;LEAF N   the CPU samples per stack, as Report.folded.txt
//                             has them (labels "thread" first), sorted
// Usage: node ReadPprof.js profile.pb.gz   (NODE_PATH finds pprof-format)
'use strict';
const fs = require('fs');
const zlib = require('zlib');
const { Profile } = require('pprof-format');

const profile = Profile.decode(zlib.gunzipSync(fs.readFileSync(process.argv[2])));
const strings = profile.stringTable.strings;
const text = (index) => strings[Number(index)];
const out = [];
for (const type of profile.sampleType) out.push(`type ${text(type.type)} ${text(type.unit)}`);
out.push(`time ${profile.timeNanos}`);
out.push(`duration ${profile.durationNanos}`);
for (const mapping of profile.mapping)
  out.push(`mapping ${text(mapping.filename)} ${text(mapping.buildId) || '-'}`);

const functions = new Map(profile.function.map((f) => [Number(f.id), text(f.name)]));
const locations = new Map(
  profile.location.map((l) => [Number(l.id), functions.get(Number(l.line[0].functionId))]));
const stacks = new Map();
for (const sample of profile.sample) {
  const count = Number(sample.value[0]);
  if (count === 0) continue;
  const label = (key) => sample.label.find((l) => text(l.key) === key);
  const frames = sample.locationId.map((id) => locations.get(Number(id))).reverse();
  const stack = [text(label('thread').str), ...frames].map((f) => f.replace(/;/g, ':')).join(';');
  stacks.set(stack, (stacks.get(stack) || 0) + count);
}
const lines = [...stacks].map(([stack, count]) => `${stack} ${count}`);
lines.sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
process.stdout.write(out.concat(lines).join('\n') + '\n');
