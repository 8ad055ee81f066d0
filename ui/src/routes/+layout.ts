// The page lives only in the web view: prerendered once, never rendered on a server.
export const prerender = true;
export const ssr = false;
