// The main bundle: every view of the UI.
import "./styles/main.css";

import { render } from "preact";

import { App } from "./App";
import { confirmWhenDrawn } from "./boot/confirm";
import { invoke } from "./ipc/invoke";
import { parseRoute } from "./router";

const root = document.getElementById("root")!;
render(<App route={parseRoute(window.location.search)} />, root);
confirmWhenDrawn(root, invoke);
