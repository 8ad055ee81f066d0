// A GraphQL server on the loopback port given as the first argument; prints the port once
// listening. /NAME serves the schema file NAME of the shared GraphQL test data (swapi, octokit,
// custom-root-names, circular-input), each taken as valid: octokit defines some fields twice and
// circular-input nests its input in itself through non-null fields. /closed serves swapi with
// introspection turned off; /html answers an HTML page, /empty500 a 500 with no body, /spacex the
// stored introspection reply of spacex-introspection.json, which has no `data` member. /older
// serves swapi refusing `includeDeprecated` on `args` and `inputFields` and a directive's
// `isRepeatable`, as servers built on graphql-js 14 do; /older-directives refuses only
// `isRepeatable`.
// /octokit-added, /octokit-removed and /octokit-retyped serve octokit with one change to
// `type Repository`: a nullable `driftProbe` added, `forkingAllowed` removed, `diskUsage` an Int
// turned Float.
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { GraphQLError, NoSchemaIntrospectionCustomRule } from 'graphql';
import { createSchema, createYoga } from 'graphql-yoga';

const here = dirname(fileURLToPath(import.meta.url));
const testdata = join(here, '../../../shared/testdata/graphql');
const files = {
  swapi: 'swapi-schema.graphql',
  octokit: 'octokit-github-schema.graphql',
  'custom-root-names': 'custom-root-names.gql',
  'circular-input': 'circular-input.graphql',
};

const yogas = {};
for (const [name, file] of Object.entries(files)) {
  const typeDefs = readFileSync(join(testdata, file), 'utf8');
  yogas[name] = createYoga({ schema: createSchema({ typeDefs, assumeValidSDL: true, assumeValid: true }), logging: false, maskedErrors: false, graphiql: false,
    graphqlEndpoint: `/${name}` });
}
const octokitText = readFileSync(join(testdata, files.octokit), 'utf8');
const edited = (from, to) => {
  if (!octokitText.includes(from)) throw new Error(`octokit schema has no ${from}`);
  return octokitText.replace(from, to);
};
const variants = {
  'octokit-added': edited('  diskUsage: Int\n', '  diskUsage: Int\n\n  driftProbe: String\n'),
  'octokit-removed': edited('  """\n  Whether this repository allows forks.\n  """\n  forkingAllowed: Boolean!\n', ''),
  'octokit-retyped': edited('  diskUsage: Int\n', '  diskUsage: Float\n'),
};
for (const [name, typeDefs] of Object.entries(variants)) {
  yogas[name] = createYoga({ schema: createSchema({ typeDefs, assumeValidSDL: true, assumeValid: true }), logging: false, maskedErrors: false, graphiql: false,
    graphqlEndpoint: `/${name}` });
}
yogas.closed = createYoga({
  schema: createSchema({ typeDefs: readFileSync(join(testdata, files.swapi), 'utf8') }),
  plugins: [{ onValidate: ({ addValidationRule }) => addValidationRule(NoSchemaIntrospectionCustomRule) }],
  logging: false, graphiql: false, graphqlEndpoint: '/closed',
});

const OlderIntrospectionRule = (refused) => (context) => ({
  Field(node) {
    const owner = { args: '__Field', inputFields: '__Type' }[node.name.value];
    if (refused.deprecated && owner && node.arguments?.some((argument) => argument.name.value === 'includeDeprecated')) {
      context.reportError(new GraphQLError(`Unknown argument "includeDeprecated" on field "${owner}.${node.name.value}".`,
        { nodes: [node] }));
    }
    if (refused.repeatable && node.name.value === 'isRepeatable') {
      context.reportError(new GraphQLError('Cannot query field "isRepeatable" on type "__Directive".', { nodes: [node] }));
    }
  },
});
for (const [name, refused] of [['older', { deprecated: true, repeatable: true }], ['older-directives', { repeatable: true }]]) {
  yogas[name] = createYoga({
    schema: createSchema({ typeDefs: readFileSync(join(testdata, files.swapi), 'utf8') }),
    plugins: [{ onValidate: ({ addValidationRule }) => addValidationRule(OlderIntrospectionRule(refused)) }],
    logging: false, graphiql: false, graphqlEndpoint: `/${name}`,
  });
}

const server = createServer((req, res) => {
  const name = new URL(req.url, 'http://localhost').pathname.slice(1);
  if (name === 'html') {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html>\n<html><body>Welcome</body></html>');
  } else if (name === 'empty500') {
    res.writeHead(500);
    res.end();
  } else if (name === 'spacex') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(readFileSync(join(testdata, 'spacex-introspection.json')));
  } else if (yogas[name]) {
    yogas[name](req, res);
  } else {
    res.writeHead(404);
    res.end();
  }
});
const port = Number(process.argv[2] ?? 0);
server.listen(port, '127.0.0.1', () => console.log(server.address().port));
