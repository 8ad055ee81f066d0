// Small GraphQL schema pairs, each one change away from a base schema, with what graphql-js's
// findBreakingChanges says of each: one JSON list of
// {name, before, after, breaking: [description...]} where before and after are introspection replies.
//   node graphql-breaking-pairs.mjs
import { buildSchema, findBreakingChanges, introspectionFromSchema } from "graphql";

const base = `
type Query { user(id: ID!, legacy: Int @deprecated, filter: Filter): User  search(term: String, roles: [Role!]): [User!]  hits: [Hit] }
type Mutation { save(input: Save!): User }
input Filter { old: String @deprecated  name: String  age: Int! }
input Save { name: String! }
interface Node { id: ID! }
interface Named { name: String }
type User implements Node & Named { id: ID!  name: String  role: Role  friends: [User]  posts(first: Int, input: Filter): [String]  photos(where: PhotoFilter): [String]  tags: [String!]! }
enum Role { ADMIN USER GUEST }
input PhotoFilter { size: Int  kind: Kind  range: Range }
input Range { min: Int }
enum Kind { RAW JPEG PNG }
union Hit = User | Photo
type Photo { url: String  taken: Date }
scalar Date
scalar Unused
type Orphan { id: ID }
directive @cached(ttl: Int) repeatable on FIELD_DEFINITION | OBJECT
directive @once on FIELD
`;

// [name, text in the base, its replacement]
const changes = [
  ["argument relaxed to nullable", "user(id: ID!", "user(id: ID"],
  ["argument made non-null", "search(term: String,", "search(term: String!,"],
  ["input field relaxed to nullable", "age: Int!", "age: Int"],
  ["optional input field added", "age: Int! }", "age: Int!  nick: String }"],
  ["required input field added", "age: Int! }", "age: Int!  must: String! }"],
  ["optional argument of a new input with a required field", "filter: Filter)",
   "filter: Filter, extra: Extra) ", "input Extra { must: String! }"],
  ["required argument added", "filter: Filter)", "filter: Filter, page: Int!)"],
  ["output made non-null", "name: String  role", "name: String!  role"],
  ["output made nullable", "tags: [String!]!", "tags: [String!]"],
  ["list items made nullable in an output", "[User!]", "[User]"],
  ["list made non-null in an output", "friends: [User]", "friends: [User!]!"],
  ["list items made nullable in an input", "roles: [Role!]", "roles: [Role]"],
  ["output field removed", "  role: Role  friends", "  friends"],
  ["output field added", "tags: [String!]! }", "tags: [String!]!  email: String }"],
  ["output type changed", "tags: [String!]!", "tags: [Int!]!"],
  ["enum value removed", "ADMIN USER GUEST", "ADMIN USER"],
  ["enum value added", "ADMIN USER GUEST", "ADMIN USER GUEST OWNER"],
  ["interface no longer implemented", "implements Node & Named", "implements Node"],
  ["interface newly implemented", "interface Named { name: String }", "interface Named { name: String }\ninterface Extra2 { id: ID! }",
   null, "implements Node & Named", "implements Node & Named & Extra2"],
  ["mutation input made nullable", "save(input: Save!)", "save(input: Save)"],
  ["deprecated input field removed", "old: String @deprecated  ", ""],
  ["deprecated argument removed", ", legacy: Int @deprecated", ""],
  ["argument of a nested field removed", "posts(first: Int, input: Filter)", "posts(input: Filter)"],
  ["argument of a nested field retyped", "posts(first: Int,", "posts(first: String,"],
  ["required argument added to a nested field", "posts(first: Int,", "posts(first: Int, page: Int!,"],
  ["optional argument added to a nested field", "posts(first: Int,", "posts(first: Int, page: Int,"],
  ["argument of a nested field made non-null", "posts(first: Int,", "posts(first: Int!,"],
  ["input field of a nested argument made non-null", "input Filter { old: String @deprecated  name: String ",
   "input Filter { old: String @deprecated  name: String! "],
  ["required input field added where only a nested argument reaches", "range: Range }", "range: Range  must: String! }"],
  ["optional input field added where only a nested argument reaches", "range: Range }", "range: Range  note: String }"],
  ["input field removed where only a nested argument reaches", "size: Int  kind", "kind"],
  ["input field retyped where only a nested argument reaches", "size: Int", "size: String"],
  ["input field made non-null where only a nested argument reaches", "size: Int", "size: Int!"],
  ["required field added to an input inside a nested argument's input", "min: Int }", "min: Int  max: Int! }"],
  ["enum value removed where only a nested argument reaches", "RAW JPEG PNG", "RAW JPEG"],
  ["union member removed", "union Hit = User | Photo", "union Hit = User"],
  ["union member added", "union Hit = User | Photo", "union Hit = User | Photo | Clip", "type Clip { id: ID }"],
  ["scalar made an enumeration", "scalar Date\n", "enum Date { TODAY }\n"],
  ["unused scalar removed", "scalar Unused\n", ""],
  ["unused type removed", "type Orphan { id: ID }\n", ""],
  ["directive removed", "directive @cached(ttl: Int) repeatable on FIELD_DEFINITION | OBJECT\n", ""],
  ["directive argument removed", "@cached(ttl: Int)", "@cached"],
  ["required directive argument added", "@cached(ttl: Int)", "@cached(ttl: Int, scope: String!)"],
  ["optional directive argument added", "@cached(ttl: Int)", "@cached(ttl: Int, scope: String)"],
  ["directive location removed", "on FIELD_DEFINITION | OBJECT", "on FIELD_DEFINITION"],
  ["directive location added", "on FIELD_DEFINITION | OBJECT", "on FIELD_DEFINITION | OBJECT | INTERFACE"],
  ["directive no longer repeatable", ") repeatable on", ") on"],
  ["directive made repeatable", "directive @once on FIELD", "directive @once repeatable on FIELD"],
  ["nested field with a required argument added", "tags: [String!]! }", "tags: [String!]!  likes(since: Int!): Int }"],
];

const reply = (sdl) => ({ data: introspectionFromSchema(buildSchema(sdl)) });
const pairs = [];
for (const [name, from, to, addition, from2, to2] of changes) {
  let after = base.replace(from, to);
  if (from2) after = after.replace(from2, to2);
  if (addition) after += addition + "\n";
  if (after === base) throw new Error(`${name}: the change does not apply`);
  const breaking = findBreakingChanges(buildSchema(base), buildSchema(after)).map((c) => c.description);
  pairs.push({ name, before: reply(base), after: reply(after), breaking });
}
console.log(JSON.stringify(pairs));
