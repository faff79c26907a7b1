export * from "./paths";
export * from "./pasted";
export * from "./paste";
