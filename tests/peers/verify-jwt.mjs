// Verifies an RS256 token against a PEM public key with jose and prints its claims as JSON, in
// the order the token holds them: node verify-jwt.mjs TOKEN PUBLIC.pem
import { readFileSync } from "node:fs";
import { importSPKI, jwtVerify } from "jose";

const [token, keyFile] = process.argv.slice(2);
const key = await importSPKI(readFileSync(keyFile, "utf8"), "RS256");
const { payload } = await jwtVerify(token, key, { algorithms: ["RS256"] });
process.stdout.write(JSON.stringify(payload));
