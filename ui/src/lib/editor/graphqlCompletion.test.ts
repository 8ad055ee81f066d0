import { describe, expect, it } from 'vitest';
import { graphqlCompletion, GraphqlSchemaCache, type GraphqlSchema } from './graphqlCompletion';

const ref = (display: string) => ({ display, named: display.replace(/[[\]!]/g, '') });

const schema: GraphqlSchema = {
	queryType: 'Query',
	mutationType: 'Mutation',
	subscriptionType: null,
	types: [
		{
			name: 'Query',
			kind: 'OBJECT',
			fields: [
				{ name: 'legacyUser', deprecated: true, deprecationReason: 'use user', type: ref('User') },
				{
					name: 'user',
					description: 'One user',
					args: [
						{ name: 'id', type: ref('ID!'), description: 'their id' },
						{ name: 'filter', type: ref('Filter') }
					],
					type: ref('User')
				},
				{ name: 'users', type: ref('[User!]!') }
			]
		},
		{ name: 'Mutation', kind: 'OBJECT', fields: [{ name: 'addUser', type: ref('User!') }] },
		{
			name: 'User',
			kind: 'OBJECT',
			fields: [
				{ name: 'email', type: ref('String'), deprecated: true },
				{ name: 'id', type: ref('ID!') },
				{ name: 'friends', type: ref('[User!]!') }
			]
		},
		{ name: 'Filter', kind: 'INPUT_OBJECT', inputFields: [{ name: 'name', type: ref('String') }] }
	]
};

/** The text with "|" marking the cursor. */
function complete(marked: string) {
	const offset = marked.indexOf('|');
	const text = marked.slice(0, offset) + marked.slice(offset + 1);
	return graphqlCompletion(schema, text, offset);
}

const labels = (marked: string) => complete(marked).items.map((i) => i.label);

describe('GraphQL completion', () => {
	it.each([
		['root fields of an anonymous query, deprecated last', '{ |', ['user', 'users', 'legacyUser']],
		['root fields of a named query', 'query Q($id: ID!) { |', ['user', 'users', 'legacyUser']],
		['the mutation root', 'mutation { |', ['addUser']],
		['a field of a nested selection', '{ user { |', ['id', 'friends', 'email']],
		['through a list type', '{ users { friends { |', ['id', 'friends', 'email']],
		['after a closed argument list', '{ user(id: "1") { |', ['id', 'friends', 'email']],
		['after a sibling closed its selection', '{ user { id } |', ['user', 'users', 'legacyUser']],
		['arguments of a field', '{ user(|', ['id', 'filter']],
		['the next argument', '{ user(id: "1", |', ['id', 'filter']],
		['no names in an argument value', '{ user(id: |', []],
		['no names in an input object', '{ user(filter: { |', []],
		['a string holding braces is skipped', '{ user(id: "{ x") { |', ['id', 'friends', 'email']],
		['a comment holding a brace is skipped', '{ # {\n |', ['user', 'users', 'legacyUser']],
		['a fragment on a type', 'fragment F on User { |', ['id', 'friends', 'email']],
		['an inline fragment', '{ user { ... on User { |', ['id', 'friends', 'email']],
		['outside every operation', '|', []],
		['a field of a scalar has none', '{ user { id { |', []],
		['a subscription without a root', 'subscription { |', []]
	])('%s', (_, marked, expected) => {
		expect(labels(marked)).toEqual(expected);
	});

	it('describes fields and arguments', () => {
		const [user] = complete('{ us|').items.filter((i) => i.label === 'user');
		expect(user).toEqual({
			label: 'user',
			kind: 'field',
			detail: 'User',
			documentation: 'One user',
			insertText: 'user',
			deprecated: false
		});
		const legacy = complete('{ |').items.find((i) => i.label === 'legacyUser');
		expect(legacy).toMatchObject({ deprecated: true, documentation: 'Deprecated: use user' });
		const [id] = complete('{ user(|').items;
		expect(id).toEqual({ label: 'id', kind: 'argument', detail: 'ID!', documentation: 'their id', insertText: 'id: ', deprecated: false });
	});

	it('replaces the whole name around the cursor', () => {
		expect(complete('{ us|er }').replace).toEqual({ from: 2, to: 6 });
		expect(complete('{ |').replace).toEqual({ from: 2, to: 2 });
		expect(complete('{user|').replace).toEqual({ from: 1, to: 5 });
	});

	it('has no suggestions without a schema', () => {
		expect(graphqlCompletion(null, '{ ', 2)).toEqual({ items: [], replace: { from: 2, to: 2 } });
	});
});

describe('GraphqlSchemaCache', () => {
	it('keeps the four most recently introspected URLs', () => {
		const cache = new GraphqlSchemaCache();
		for (const url of ['a', 'b', 'c', 'd']) cache.put(url, { ...schema, queryType: url });
		cache.put('b', { ...schema, queryType: 'b2' });
		cache.put('e', schema);
		expect(cache.urls).toEqual(['e', 'b', 'd', 'c']);
		expect(cache.get('a')).toBeNull();
		expect(cache.get('b')?.queryType).toBe('b2');
	});
});
