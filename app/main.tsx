import "./styles/app.css";
import { startPage } from "./page_start";

startPage(document.getElementById("root"));
