// The update window's page, loaded on its own by boot.
export { UpdateWindow } from "@/shell/update/UpdateWindow";
