import { render } from "preact";
import { App } from "./components/App";
import "./styles.css";
import { storedTheme } from "./util/theme";

document.documentElement.dataset.theme = storedTheme();

const root = document.getElementById("root");
if (root) render(<App />, root);
