// The app's own yes-or-no question (a native dialog titled by the app, never the web view's
// `confirm`, which names the page's address). A driver's script answers it in tests by
// replacing `ask.confirm`.
import { confirmDialog } from '$lib/ipc';

export const ask = { confirm: (message: string): Promise<boolean> => confirmDialog(message) };
