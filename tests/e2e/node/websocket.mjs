// A WebSocket client for the end-to-end tests, on ws: opens url (through a
// forward proxy when one is given: http-proxy-agent sends a ws:// upgrade to
// it in absolute form, https-proxy-agent opens a CONNECT tunnel for wss://),
// runs the steps in order and prints one JSON line with what happened.
//
//   node websocket.mjs URL [--proxy URL] [--ca FILE] [--header "Name: value"]...
//                      [--timeout SECONDS] STEP...
//
// The steps and the result line are those of tests/e2e/websocket/client.py;
// a refused handshake adds the answer's "body" too.
import { randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { checkServerIdentity } from "node:tls";
import { setTimeout as sleep } from "node:timers/promises";

import { HttpProxyAgent } from "http-proxy-agent";
import { HttpsProxyAgent } from "https-proxy-agent";
import WebSocket from "ws";

function parseArgs(argv) {
  const args = { headers: {}, timeout: 20, steps: [] };
  for (let i = 0; i < argv.length; i++) {
    const word = argv[i];
    if (word === "--proxy") args.proxy = argv[++i];
    else if (word === "--ca") args.ca = readFileSync(argv[++i]);
    else if (word === "--timeout") args.timeout = Number(argv[++i]);
    else if (word === "--header") {
      const [name, ...value] = argv[++i].split(":");
      args.headers[name.trim()] = value.join(":").trim();
    } else if (args.url === undefined) args.url = word;
    else args.steps.push(word);
  }
  return args;
}

// Messages as they arrive, and the close once it came: next() waits for
// whichever is first.
class Inbox {
  constructor(ws) {
    this.messages = [];
    this.waiters = [];
    this.closed = null;
    ws.on("message", (data, isBinary) => this.push({ data: isBinary ? data : data.toString() }));
    ws.on("close", (code, reason) => {
      this.closed = { code, reason: reason.toString() };
      this.push(null);
    });
  }

  push(item) {
    if (item) this.messages.push(item);
    for (const wake of this.waiters.splice(0)) wake();
  }

  // The next message, or null when the WebSocket closed first; throws when
  // seconds pass first.
  async next(seconds) {
    const deadline = Date.now() + seconds * 1000;
    while (this.messages.length === 0 && !this.closed) {
      const left = deadline - Date.now();
      if (left <= 0) throw new Error("nothing came within " + seconds + " s");
      await new Promise((wake) => {
        const timer = setTimeout(wake, left);
        this.waiters.push(() => {
          clearTimeout(timer);
          wake();
        });
      });
    }
    return this.messages.shift()?.data ?? null;
  }
}

function same(a, b) {
  if (typeof a === "string" || typeof b === "string") return a === b;
  return Buffer.compare(a, b) === 0;
}

async function echo(ws, inbox, message, timeout) {
  ws.send(message);
  const answer = await inbox.next(timeout);
  if (answer === null) throw new Error("closed before the echo came");
  if (!same(answer, message)) throw new Error(`echo differs: ${answer.length} back for ${message.length} sent`);
}

async function step(ws, inbox, text, timeout, result) {
  const cut = text.indexOf(":");
  const kind = cut < 0 ? text : text.slice(0, cut);
  const value = cut < 0 ? "" : text.slice(cut + 1);
  if (kind === "text") await echo(ws, inbox, value, timeout);
  else if (kind === "binary") await echo(ws, inbox, randomBytes(Number(value)), timeout);
  else if (kind === "send") ws.send(value);
  else if (kind === "idle") await sleep(Number(value) * 1000);
  else if (kind === "expect-close") {
    const message = await inbox.next(Number(value));
    if (message !== null) throw new Error(`a message of ${message.length} came instead of the close`);
    result.closed_by = "peer";
  } else if (kind === "close") {
    ws.close(1000);
    if ((await inbox.next(timeout)) !== null) throw new Error("a message came instead of the close");
    result.closed_by = "client";
  } else throw new Error("unknown step " + text);
}

// Resolves once the handshake ended: with the WebSocket open, or with the
// refusal's status and body.
function open(args) {
  const options = { headers: args.headers, perMessageDeflate: false, handshakeTimeout: args.timeout * 1000 };
  if (args.ca) options.ca = args.ca;
  if (args.proxy) {
    const secure = args.url.startsWith("wss:");
    options.agent = secure ? new HttpsProxyAgent(args.proxy) : new HttpProxyAgent(args.proxy);
    // Inside the tunnel https-proxy-agent leaves the host out of the TLS
    // options, and Node then checks the certificate against "localhost":
    // check it against the URL's host, as a direct connection does.
    if (secure) options.checkServerIdentity = (_, cert) => checkServerIdentity(new URL(args.url).hostname, cert);
  }
  const ws = new WebSocket(args.url, options);
  const inbox = new Inbox(ws);
  return new Promise((resolve) => {
    ws.on("open", () => resolve({ ws, inbox }));
    ws.on("unexpected-response", (request, response) => {
      let body = "";
      response.on("data", (piece) => (body += piece));
      response.on("end", () => resolve({ status: response.statusCode, body }));
      response.on("error", () => resolve({ status: response.statusCode, body }));
    });
    ws.on("error", (error) => resolve({ error }));
  });
}

const args = parseArgs(process.argv.slice(2));
const result = { status: 0, steps: [], closed_by: null, close_code: null, close_reason: "", error: null, ok: false };
const opened = await open(args);
if (!opened.ws) {
  if (opened.status) {
    result.status = opened.status;
    result.body = opened.body;
    result.error = `handshake refused: ${opened.status}`;
  } else result.error = `no handshake: ${opened.error}`;
} else {
  const { ws, inbox } = opened;
  result.status = 101;
  result.ok = true;
  for (const text of args.steps) {
    const entry = { step: text, ok: false };
    result.steps.push(entry);
    try {
      await step(ws, inbox, text, args.timeout, result);
      entry.ok = true;
    } catch (error) {
      entry.error = error.message;
      result.error = `step ${text}: ${error.message}`;
      result.ok = false;
      break;
    }
  }
  if (inbox.closed) {
    result.closed_by ??= "peer";
    result.close_code = inbox.closed.code;
    result.close_reason = inbox.closed.reason;
  } else {
    // A closing handshake of its own, so that the peer sees a clean end.
    await new Promise((done) => {
      ws.once("close", done);
      setTimeout(done, args.timeout * 1000);
      ws.close(1000);
    });
  }
}
console.log(JSON.stringify(result));
process.exit(0);
