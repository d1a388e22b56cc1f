// The main bundle: every view of the UI.
import "./styles/main.css";

import { render } from "preact";

import { App } from "./App";
import { confirmWhenDrawn } from "./boot/confirm";
import { invoke } from "./ipc/invoke";
import { beginStream } from "./remote/begun_stream";
import { parseRoute } from "./router";

const root = document.getElementById("root")!;
const route = parseRoute(window.location.search);
// A remote window's stream starts now, beside the preferences' answer its view waits for.
if (route.view === "vm") beginStream(route.params);
render(<App route={route} />, root);
confirmWhenDrawn(root, invoke);
