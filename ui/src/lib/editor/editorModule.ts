// The code editor with all its editor features but none of its bundled language services:
// the page registers its own languages, so one generic worker serves every model.
import 'monaco-editor/features/register.all';

export * from 'monaco-editor/editor';
