import "./index.css";
import { bootstrap } from "./shell/boot";

void bootstrap();
