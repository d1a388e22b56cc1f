// Compiles every input schema of a tool catalogue with Ajv (draft 2020-12, strict) and
// decides argument cases. Usage: node ajv_check.js CATALOGUE.json CASES.json
// CASES is [[tool, args], ...]; prints {"compiled": n, "valid": [bool, ...]}.
"use strict";
const fs = require("fs");
const Ajv2020 = require("ajv/dist/2020").default;

const catalogue = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
const cases = JSON.parse(fs.readFileSync(process.argv[3], "utf8"));
const ajv = new Ajv2020({ strict: true, allErrors: true });
const validators = new Map();
for (const tool of catalogue) validators.set(tool.name, ajv.compile(tool.inputSchema));
const valid = cases.map(([tool, args]) => {
  const v = validators.get(tool);
  if (!v) throw new Error("no tool " + tool);
  return v(args);
});
process.stdout.write(JSON.stringify({ compiled: validators.size, valid }) + "\n");
