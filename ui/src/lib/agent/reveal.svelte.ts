// Whether the token row is revealed; the connect snippets show the real token only then.
export const tokenReveal = $state({ shown: false });
