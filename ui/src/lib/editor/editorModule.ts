// The code editor with all its editor features but none of its bundled language services:
// the page registers its own languages, so one generic worker serves every model.
import 'monaco-editor/features/register.all';
import { BrowserClipboardService } from 'monaco-editor/platform/clipboard/browser/clipboardService';

// Under WebKit the editor's clipboard service arms a clipboard write on every click and key, to
// be filled by a copy that comes later outside the gesture. This web view refuses each of those
// writes at once (a logged NotAllowedError, and the armed item's promise rejected unhandled on
// the next click), and a copy made then would be lost with it; without the workaround copies
// take the editor's ordinary path.
BrowserClipboardService.prototype.installWebKitWriteTextWorkaround = () => {};

export * from 'monaco-editor/editor';
