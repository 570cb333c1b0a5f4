import "./styles/index.css";
import { startPage } from "./page_start";

startPage(document.getElementById("root"));
