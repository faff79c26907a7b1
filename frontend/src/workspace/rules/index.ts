// The lifecycle rule lives with the providers, which need it too; it is one of these rules all the same.
export * from "@/providers/lifecycle";
export * from "./order";
export * from "./rows";
export * from "./notices";
export * from "./paths";
