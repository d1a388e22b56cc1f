// The shell's page bridge (window.__WEVI__), put in place before any page
// script runs. Tests install a mock through setBridge.

export interface EventMessage {
  event: string;
  payload: unknown;
}

export interface Bridge {
  invoke(command: string, args?: unknown): Promise<unknown>;
  invokeBytes(command: string, body?: unknown): Promise<unknown>;
  listen(event: string, callback: (message: EventMessage) => void): () => void;
}

declare global {
  interface Window {
    __WEVI__?: Bridge;
  }
}

let installed: Bridge | null = null;

// The page outside the program's web view has no native core: every call
// then fails the way a command missing from the build does.
const absent: Bridge = {
  invoke: (command) => Promise.reject(`UNAVAILABLE: command ${command} is not available in this build`),
  invokeBytes: (command) => Promise.reject(`UNAVAILABLE: command ${command} is not available in this build`),
  listen: () => () => {},
};

export function bridge(): Bridge {
  return installed ?? window.__WEVI__ ?? absent;
}

export function setBridge(next: Bridge | null): void {
  installed = next;
}
