// Sends count GET requests to url one after the other through the proxy with
// undici's ProxyAgent (which reaches http:// services through CONNECT), on
// one connection, and prints each answer as a line of JSON.
//
//   node proxyagent.mjs http://127.0.0.1:PROXY http://127.0.0.1:PORT/echo 20
import { ProxyAgent, request } from "undici";

const [proxy, url, count] = process.argv.slice(2);
const dispatcher = new ProxyAgent({ uri: proxy, connections: 1 });
for (let i = 0; i < Number(count); i++) {
  const answer = await request(url, { dispatcher });
  const body = await answer.body.text();
  console.log(JSON.stringify({ status: answer.statusCode, body }));
}
await dispatcher.close();
