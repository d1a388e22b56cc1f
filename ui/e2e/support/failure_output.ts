// A failing end-to-end test carries the last output of the processes it
// started: the program's own (its standard error reaches WebKitWebDriver's)
// with the end of its diagnostic log, the hosts' and the cloud's. Without it
// a program that ended under the test (a sanitizer's report, an abort) shows
// only as "invalid session id".
import { beforeEach } from "vitest";

import { unstoppedChildren } from "./processes";

const tailChars = 3000;

beforeEach(({ onTestFailed }) => {
  onTestFailed(({ task }) => {
    const error = task.result?.errors?.[0];
    if (!error) return;
    const outputs = unstoppedChildren().map((child) => {
      const signal = child.proc.signalCode;
      const state = child.exited === null ? "running" : signal ? `ended by ${signal}` : `ended with ${child.exited}`;
      const tail = child.tail(tailChars).trimEnd() || "(no output)";
      return `--- ${child.name} (pid ${child.proc.pid ?? "?"}, ${state}) ---\n${tail}${child.logTails()}`;
    });
    if (outputs.length > 0) error.message += `\n\nLast output of the test's processes:\n${outputs.join("\n")}`;
  });
});
