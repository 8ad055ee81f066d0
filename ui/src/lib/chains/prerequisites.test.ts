import { describe, expect, it } from 'vitest';
import type { FieldDoc, ResolvedEndpoint } from '$lib/providers/endpoints';
import { bestProducer, planPrerequisites, producerScore, singular, words } from './prerequisites';

const field = (name: string, required = true, schemaType = 'string', children?: FieldDoc[]): FieldDoc => ({ name, required, schemaType, ...(children ? { children } : {}) });
const withId: ResolvedEndpoint['responses'] = [{ status: '201', fields: [field('id')] }];

function ep(method: string, path: string, body: FieldDoc[] = [], responses: ResolvedEndpoint['responses'] = withId): ResolvedEndpoint {
	return {
		request: { name: '', method, url: `http://api.test${path.replace(/\{(\w+)\}/g, '{{$1}}')}` },
		path,
		responses,
		...(body.length ? { bodyDoc: { contentType: 'application/json', required: true, fields: body } } : {})
	};
}

describe('words', () => {
	it.each([
		['templateGroupId', ['template', 'group', 'id']],
		['HTTPServer', ['http', 'server']],
		['template-groups', ['template', 'groups']]
	])('splits %j', (text, expected) => expect(words(text)).toEqual(expected));

	it.each([
		['bus', 'bus'],
		['categories', 'category'],
		['address', 'address'],
		['boxes', 'box'],
		['groups', 'group'],
		['analysis', 'analysis']
	])('singular of %j is %j', (word, expected) => expect(singular(word)).toBe(expected));
});

describe('producer scoring', () => {
	it.each<[string, string, string[], number]>([
		['both words in the last segment, with an id', '/template-groups', ['template', 'group'], 1.1],
		['the last word elsewhere halves the score', '/groups/{id}/templates', ['template', 'group'], 0.85 / 2 + 0.1],
		['a word in an earlier segment weighs 0.4', '/orgs/{o}/teams/{t}/members', ['org', 'member'], 0.7 + 0.1],
		['no matching word', '/invoices', ['template'], 0],
		['no static segment', '/{id}', ['template'], 0]
	])('%s', (_, path, list, expected) => {
		expect(producerScore(ep('POST', path), list)).toBeCloseTo(expected, 9);
	});

	it('prefers the non-admin producer of equal score', () => {
		const admin = ep('POST', '/admin/template-groups');
		const plain = ep('POST', '/template-groups');
		expect(bestProducer([admin, plain], ['template', 'group'])).toBe(plain);
		expect(bestProducer([ep('POST', '/templates', [], [])], ['template', 'group'])).toBeNull();
	});
});

describe('planning', () => {
	it('plans one step for an endpoint that references nothing', () => {
		const target = ep('POST', '/pets', [field('name')]);
		const plan = planPrerequisites(target, [target]);
		expect(plan.steps.map((s) => [s.id, s.parallelGroup, s.source])).toEqual([['s1', 0, 'generated']]);
		expect(plan.chain.nodes).toHaveLength(1);
		expect(plan.chain.nodes[0]).not.toHaveProperty('extract');
		expect(plan.unresolved).toEqual([]);
		expect(plan.chain.name).toBe('pet-prerequisites');
	});

	it('takes the parent POST for a path reference and feeds its id into the URL', () => {
		const campaigns = ep('POST', '/campaigns', [], [{ status: '200', fields: [field('data', true, 'object', [field('id')])] }]);
		const runs = ep('POST', '/campaigns/{campaignId}/runs');
		const plan = planPrerequisites(runs, [campaigns, runs, ep('POST', '/campaign-runs')]);
		expect(plan.steps.map((s) => [s.id, s.endpoint.path, s.produces, s.consumes])).toEqual([
			['s1', '/campaigns', [{ var: 'campaignId', path: 'data.id' }], []],
			['s2', '/campaigns/{campaignId}/runs', [], [{ field: 'campaignId', var: 'campaignId', location: 'path' }]]
		]);
		expect(plan.chain.nodes[1]!.request?.inline?.url).toBe('http://api.test/campaigns/{{campaignId}}/runs');
		expect(plan.notes).toEqual(['run needs {{campaignId}} → POST /campaigns']);
		expect(plan.steps[0]!.reason).toBe('creates the campaign that run needs (campaignId)');
	});

	it('fans two producers of one level out through split and merge', () => {
		const a = ep('POST', '/templates');
		const b = ep('POST', '/audiences');
		const target = ep('POST', '/campaigns', [field('templateId'), field('audienceIds', true, 'array of string')]);
		const after = ep('POST', '/reports', [field('campaignId')]);
		const plan = planPrerequisites(after, [a, b, target, after]);
		const layout = plan.chain.nodes.map((n) => [n.id, n.type, n.position!.x, n.position!.y]);
		expect(layout).toEqual([
			['split1', 'split', 40, 80],
			['s1', 'request', 300, 80],
			['s2', 'request', 300, 200],
			['merge1', 'merge', 560, 80],
			['s3', 'request', 820, 80],
			['s4', 'request', 1080, 80]
		]);
		expect(plan.chain.edges.map((e) => `${e.id}:${e.source}>${e.target}`)).toEqual([
			'e1:split1>s1', 'e2:split1>s2', 'e3:s1>merge1', 'e4:s2>merge1', 'e5:merge1>s3', 'e6:s3>s4'
		]);
		const body = JSON.parse(plan.chain.nodes[4]!.request!.inline!.body!.content);
		expect(body).toEqual({ templateId: '{{templateId}}', audienceIds: ['{{audienceId}}'] });
	});

	it.each<[string, string, string, string[]]>([
		['different parents', '/orgs/{orgId}/members', '/teams/{teamId}/members', ['orgMemberId', 'teamMemberId']],
		['the same parent', '/orgs/{orgId}/members', '/orgs/{orgId}/{kind}/members', ['memberId', 'member2Id']]
	])('names two member producers under %s', (_, first, second, expected) => {
		const target = ep('POST', '/rooms', [field('hostMemberId'), field('guestMemberId')]);
		const plan = planPrerequisites(target, [ep('POST', first), ep('POST', second), ep('POST', '/orgs'), ep('POST', '/teams'), target], {
			overrides: new Map([
				['POST http://api.test/rooms\nhostMemberId', ep('POST', first)],
				['POST http://api.test/rooms\nguestMemberId', ep('POST', second)]
			])
		});
		const vars = plan.steps.filter((s) => s.produces.length > 0 && s.endpoint.path.includes('members')).map((s) => s.produces[0]!.var);
		expect(vars).toEqual(expected);
	});

	it('stops at the depth cap and at a loop, and still completes', () => {
		const names = ['alpha', 'bravo', 'cobra', 'delta', 'echo', 'foxtrot', 'golf', 'hotel'];
		const chain = names.map((n, i) => ep('POST', `/${n}s`, i < 7 ? [field(`${names[i + 1]}Id`)] : []));
		const deep = planPrerequisites(chain[0]!, chain);
		expect(deep.unresolved).toEqual([{ stepId: 's1', field: 'hotelId', location: 'body', reason: 'producer depth cap (6) reached' }]);
		expect(deep.steps).toHaveLength(7);
		const a = ep('POST', '/alphas', [field('bravoId')]);
		const b = ep('POST', '/bravos', [field('alphaId')]);
		const report = ep('POST', '/reports', [field('alphaId')]);
		const loop = planPrerequisites(report, [a, b, report]);
		expect(loop.unresolved.map((u) => u.reason)).toEqual(['would loop back through POST /alphas']);
		expect(loop.steps.map((s) => s.endpoint.path)).toEqual(['/bravos', '/alphas', '/reports']);
	});

	it('reuses a saved request, adopting its variable names, and warns about a hard-coded id', () => {
		const groups = ep('POST', '/template-groups');
		const templates = ep('POST', '/templates', [field('templateGroupId')]);
		const saved = [
			{ collection: 'c.yaml', name: 'Make group', request: { name: 'Make group', method: 'POST', url: '{{host}}/template-groups' } },
			{ collection: 'c.yaml', name: 'Make template', request: { name: 'Make template', method: 'POST', url: '{{host}}/templates', body: { contentType: 'application/json', content: '{"templateGroupId":"{{groupId}}"}' } } }
		];
		const plan = planPrerequisites(templates, [groups, templates], { savedRequests: saved });
		expect(plan.steps.map((s) => [s.source, s.savedRef?.name, s.produces[0]?.var])).toEqual([
			['saved', 'Make group', 'groupId'],
			['saved', 'Make template', undefined]
		]);
		expect(plan.notes).toContain('template-group produces {{groupId}} instead of {{templateGroupId}} — the name saved request "Make template" already uses');

		const hardCoded = [{ ...saved[1]!, request: { ...saved[1]!.request, body: { contentType: 'application/json', content: '{"templateGroupId":"g-1"}' } } }];
		const warned = planPrerequisites(templates, [groups, templates], { savedRequests: hardCoded });
		const text = `saved request "Make template" hard-codes templateGroupId — the chain's value won't flow; make it {{templateGroupId}} or use a generated step`;
		expect(warned.steps[1]!.warnings).toEqual([text]);
		expect(warned.notes).toContain(text);
		expect(planPrerequisites(templates, [groups, templates], { savedRequests: saved, reuse: 'never' }).steps.every((s) => s.source === 'generated')).toBe(true);
	});
});
