// A private X server: Xvfb picks a free display and writes its number to
// the pipe handed over as fd 3 once it accepts clients. -noreset: without it
// the server resets when its last client leaves, and the root colour set by
// xsetroot (which leaves at once) is gone before the host captures it.
import { Child } from "./processes";

export interface Display {
  name: string;
  server: Child;
}

export async function startXvfb(size = "1280x1024x24", env?: NodeJS.ProcessEnv): Promise<Display> {
  const server = new Child("Xvfb", "Xvfb", ["-displayfd", "3", "-screen", "0", size, "-nolisten", "tcp", "-noreset"], {
    stdio: ["ignore", "pipe", "pipe", "pipe"],
    env,
  });
  const fd3 = server.proc.stdio[3] as NodeJS.ReadableStream;
  const number = await new Promise<string>((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error(`Xvfb gave no display within 20 s:\n${server.tail()}`)), 20_000);
    fd3.on("data", (chunk: Buffer) => {
      text += chunk.toString();
      const m = text.match(/(\d+)\s*\n/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]!);
      }
    });
    server.proc.once("exit", () => {
      clearTimeout(timer);
      reject(new Error(`Xvfb ended:\n${server.tail()}`));
    });
  });
  return { name: `:${number}`, server };
}
