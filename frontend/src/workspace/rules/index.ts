export * from "./lifecycle";
export * from "./order";
export * from "./rows";
export * from "./notices";
export * from "./paths";
