// Plays the user in a browser: follows START_URL through the provider's login, consent and
// device pages (login "alice"), entering USER_CODE where asked, until a redirect leaves the
// provider; then requests that address and prints its status line.
// Usage: node oidc-signin.mjs START_URL [USER_CODE]
const [start, userCode] = process.argv.slice(2);
const origin = new URL(start).origin;
const cookies = new Map();

function remember(response) {
  for (const line of response.headers.getSetCookie()) {
    const [pair] = line.split(';');
    const eq = pair.indexOf('=');
    cookies.set(pair.slice(0, eq).trim(), pair.slice(eq + 1));
  }
}

async function request(url, form) {
  const headers = { cookie: [...cookies].map(([k, v]) => `${k}=${v}`).join('; ') };
  const init = { redirect: 'manual', headers };
  if (form) {
    init.method = 'POST';
    init.body = new URLSearchParams(form).toString();
    headers['content-type'] = 'application/x-www-form-urlencoded';
  }
  const response = await fetch(url, init);
  remember(response);
  return response;
}

function formOf(html) {
  const match = html.match(/<form[^>]*action="([^"]*)"[^>]*>([\s\S]*?)<\/form>/);
  if (!match) return null;
  const fields = {};
  for (const input of match[2].matchAll(/<input[^>]*>/g)) {
    const name = input[0].match(/name="([^"]*)"/)?.[1];
    const value = input[0].match(/value="([^"]*)"/)?.[1] ?? '';
    if (!name) continue;
    if (name === 'login') fields[name] = 'alice';
    else if (name === 'password') fields[name] = 'pw';
    else if (name === 'user_code') fields[name] = value || userCode;
    else fields[name] = value;
  }
  if (/name="confirm"/.test(match[2])) fields.confirm = 'yes';
  return { action: match[1].replaceAll('&amp;', '&'), fields };
}

let url = start;
let form = null;
for (let step = 0; step < 20; step++) {
  if (!url.startsWith(origin)) {
    const landed = await fetch(url);
    console.log(`${landed.status} ${await landed.text()}`.slice(0, 200));
    process.exit(0);
  }
  const response = await request(url, form);
  form = null;
  const location = response.headers.get('location');
  if (location) {
    url = new URL(location, url).toString();
    continue;
  }
  const html = await response.text();
  const next = formOf(html);
  if (!next) {
    console.log(`${response.status} ${html.replace(/<[^>]*>/g, ' ').replace(/\s+/g, ' ').trim()}`.slice(0, 200));
    process.exit(0);
  }
  url = new URL(next.action, url).toString();
  form = next.fields;
}
console.error('the sign-in did not finish');
process.exit(1);
