// A GraphQL server on the loopback port given as the first argument; prints the port once listening.
import { createServer } from 'node:http';
import { createSchema, createYoga } from 'graphql-yoga';

const schema = createSchema({
  typeDefs: `
    type Query {
      greet(name: String!, times: Int = 1): String!
      other: String!
      broken: String
    }
  `,
  resolvers: {
    Query: {
      greet: (_, { name, times }) => Array(times).fill(`hello ${name}`).join(', '),
      other: () => 'other',
      broken: () => { throw new Error('broken on purpose'); },
    },
  },
});

const yoga = createYoga({ schema, logging: false, maskedErrors: false, graphiql: false });
const port = Number(process.argv[2] ?? 0);
const server = createServer(yoga);
server.listen(port, '127.0.0.1', () => console.log(server.address().port));
