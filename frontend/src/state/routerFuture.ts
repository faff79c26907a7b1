// The router's coming behaviours, taken up now: state updates inside transitions and the new
// relative paths within splat routes. Every router of the application (and of its tests) uses them.
export const ROUTER_FUTURE = { v7_startTransition: true, v7_relativeSplatPath: true } as const;
// The application's router takes these as well; none of them changes anything for a router without
// loaders, actions or fetchers, and taken up they keep the router from warning of each.
export const DATA_ROUTER_FUTURE = {
  v7_relativeSplatPath: ROUTER_FUTURE.v7_relativeSplatPath,
  v7_fetcherPersist: true,
  v7_normalizeFormMethod: true,
  v7_partialHydration: true,
  v7_skipActionErrorRevalidation: true,
} as const;
