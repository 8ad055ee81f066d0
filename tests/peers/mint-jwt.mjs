// Prints a JSON Web Token whose payload is the JSON object given as the first argument,
// signed with HS256 under a fixed test key: node mint-jwt.mjs '{"sub":"alice"}'
import { SignJWT } from "jose";

const claims = JSON.parse(process.argv[2] ?? "{}");
const key = new TextEncoder().encode("morvane-test-signing-key-0123456789");
const token = await new SignJWT(claims).setProtectedHeader({ alg: "HS256", typ: "JWT" }).sign(key);
process.stdout.write(token);
