export { default } from "@/workspace/terminal/TerminalPoc";
