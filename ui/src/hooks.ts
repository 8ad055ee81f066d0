import type { Reroute } from '@sveltejs/kit';

// Windows open at /index.html (with a query for panels); it is the same page as the root.
export const reroute: Reroute = ({ url }) => (url.pathname === '/index.html' ? '/' : undefined);
