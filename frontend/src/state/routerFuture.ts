// The router's coming behaviours, taken up now: state updates inside transitions and the new
// relative paths within splat routes. Every router of the application (and of its tests) uses them.
export const ROUTER_FUTURE = { v7_startTransition: true, v7_relativeSplatPath: true } as const;
