// The page's own languages: tokenizing rules and bracket behaviour, registered on first load.
import type * as Monaco from 'monaco-editor/editor';

type Lang = { id: string; config: Monaco.languages.LanguageConfiguration; tokens: Monaco.languages.IMonarchLanguage };

const METHODS = ['GET', 'HEAD', 'POST', 'PUT', 'PATCH', 'DELETE', 'OPTIONS'];

const pairs = (...p: [string, string][]) => p.map(([open, close]) => ({ open, close }));

export const HTTP: Lang = {
	id: 'http',
	config: { comments: { lineComment: '###' } },
	tokens: {
		tokenizer: {
			root: [
				[/^###.*$/, 'comment'],
				[new RegExp(`^(${METHODS.join('|')})\\b`), 'keyword'],
				[/\{\{[^}]*\}\}/, 'variable'],
				[/https?:\/\/[^\s{]+/, 'string'],
				[/^[A-Za-z0-9-]+(?=:)/, 'type']
			]
		}
	}
};

export const JSON_LANG: Lang = {
	id: 'json',
	config: {
		comments: { lineComment: '//' },
		brackets: [['{', '}'], ['[', ']']],
		autoClosingPairs: [...pairs(['{', '}'], ['[', ']']), { open: '"', close: '"', notIn: ['string'] }]
	},
	tokens: {
		tokenizer: {
			root: [
				[/\/\/.*$/, 'comment'],
				[/"(?:[^"\\]|\\.)*"(?=\s*:)/, 'type'],
				[/"(?:[^"\\]|\\.)*"/, 'string'],
				[/\b(?:true|false|null)\b/, 'keyword'],
				[/-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?/, 'number'],
				[/[{}[\],:]/, 'delimiter']
			]
		}
	}
};

export const JAVASCRIPT: Lang = {
	id: 'javascript',
	config: {
		comments: { lineComment: '//', blockComment: ['/*', '*/'] },
		brackets: [['{', '}'], ['[', ']'], ['(', ')']],
		autoClosingPairs: pairs(['{', '}'], ['[', ']'], ['(', ')'], ['"', '"'], ["'", "'"], ['`', '`'])
	},
	tokens: {
		keywords: 'async await break case catch const continue default delete do else export false finally for function if import in instanceof let new null of return switch this throw true try typeof undefined var void while yield'.split(' '),
		tokenizer: {
			root: [
				[/\/\/.*$/, 'comment'],
				[/\/\*/, 'comment', '@block'],
				[/[A-Za-z_$][\w$]*/, { cases: { '@keywords': 'keyword', '@default': 'identifier' } }],
				[/"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|`(?:[^`\\]|\\.)*`/, 'string'],
				[/\d+(?:\.\d+)?/, 'number'],
				[/[{}()[\];,.<>=!+\-*/%&|^~?:]/, 'delimiter']
			],
			block: [
				[/\*\//, 'comment', '@pop'],
				[/[^*]+|\*/, 'comment']
			]
		}
	}
};

export const YAML: Lang = {
	id: 'yaml',
	config: {
		comments: { lineComment: '#' },
		brackets: [['{', '}'], ['[', ']']],
		autoClosingPairs: pairs(['{', '}'], ['[', ']'], ['"', '"'], ["'", "'"])
	},
	tokens: {
		ignoreCase: true,
		tokenizer: {
			root: [
				[/#.*$/, 'comment'],
				[/^\s*-(?=\s)/, 'delimiter'],
				[/(?:"[^"]*"|'[^']*'|[\w.-]+)(?=:(?:\s|$))/, 'type'],
				[/\{\{[^}]*\}\}/, 'variable'],
				[/"(?:[^"\\]|\\.)*"|'[^']*'/, 'string'],
				[/\b(?:true|false|null|yes|no|on|off)\b/, 'keyword'],
				[/-?\d+(?:\.\d+)?/, 'number'],
				[/[{}[\],:]/, 'delimiter']
			]
		}
	}
};

export const NGINX: Lang = {
	id: 'nginx',
	config: {
		comments: { lineComment: '#' },
		brackets: [['{', '}']],
		autoClosingPairs: pairs(['{', '}'], ['"', '"'])
	},
	tokens: {
		tokenizer: {
			root: [
				[/#.*$/, 'comment'],
				[/\$[A-Za-z_]\w*/, 'variable'],
				[/\{\{[^}]*\}\}/, 'variable'],
				[/^\s*[A-Za-z_][\w-]*/, 'keyword'],
				[/"(?:[^"\\]|\\.)*"/, 'string'],
				[/\b\d+\b/, 'number'],
				[/[{};]/, 'delimiter']
			]
		}
	}
};

// XML request bodies: tags, attributes, comments and CDATA, with placeholders in double braces.
export const XML: Lang = {
	id: 'xml',
	config: {
		comments: { blockComment: ['<!--', '-->'] },
		brackets: [['<', '>']],
		autoClosingPairs: pairs(['<', '>'], ['"', '"'], ["'", "'"])
	},
	tokens: {
		tokenizer: {
			root: [
				[/<!--/, 'comment', '@comment'],
				[/<!\[CDATA\[/, 'string', '@cdata'],
				[/<\/?[\w:.-]+/, 'type', '@tag'],
				[/\{\{[^}]*\}\}/, 'variable'],
				[/&\w+;|&#x?[0-9a-fA-F]+;/, 'keyword']
			],
			tag: [
				[/\/?>/, 'type', '@pop'],
				[/[\w:.-]+(?=\s*=)/, 'variable'],
				[/"[^"]*"|'[^']*'/, 'string'],
				[/=/, 'delimiter']
			],
			comment: [
				[/-->/, 'comment', '@pop'],
				[/[^-]+|-/, 'comment']
			],
			cdata: [
				[/\]\]>/, 'string', '@pop'],
				[/[^\]]+|\]/, 'string']
			]
		}
	}
};

export const GRAPHQL: Lang = {
	id: 'graphql',
	config: {
		comments: { lineComment: '#' },
		brackets: [['{', '}'], ['[', ']'], ['(', ')']],
		autoClosingPairs: pairs(['{', '}'], ['[', ']'], ['(', ')'], ['"', '"'])
	},
	tokens: {
		keywords: ['query', 'mutation', 'subscription', 'fragment', 'on', 'true', 'false', 'null'],
		tokenizer: {
			root: [
				[/#.*$/, 'comment'],
				[/"""/, 'string', '@block'],
				[/"(?:[^"\\]|\\.)*"/, 'string'],
				[/\{\{[^}]*\}\}/, 'variable'],
				[/\$[A-Za-z_]\w*/, 'variable'],
				[/@[A-Za-z_]\w*/, 'keyword'],
				[/[A-Za-z_]\w*/, { cases: { '@keywords': 'keyword', '@default': 'identifier' } }],
				[/-?\d+(?:\.\d+)?/, 'number'],
				[/[{}()[\]:!,=|&]/, 'delimiter']
			],
			block: [
				[/"""/, 'string', '@pop'],
				[/[^"]+|"/, 'string']
			]
		}
	}
};

/** Registered on first load; "graphql" waits for its editor. */
export const EAGER_LANGUAGES = [HTTP, JSON_LANG, JAVASCRIPT, YAML, NGINX, XML];

export function registerLanguage(monaco: typeof Monaco, lang: Lang): void {
	monaco.languages.register({ id: lang.id });
	monaco.languages.setLanguageConfiguration(lang.id, lang.config);
	monaco.languages.setMonarchTokensProvider(lang.id, lang.tokens);
}

/** The editor language of a text body by its content type: JSON, XML, else plain text. */
export function bodyLanguage(contentType: string | undefined): 'json' | 'xml' | 'plaintext' {
	const type = (contentType ?? '').split(';')[0]!.trim().toLowerCase();
	if (/(^|[/+])json$/.test(type)) return 'json';
	if (/(^|[/+])xml$/.test(type)) return 'xml';
	return 'plaintext';
}
