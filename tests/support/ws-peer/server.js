// An independent live-channel server for the tests, made with the `ws` package.
//
//   node server.js <token> [<cert.pem> <key.pem>]
//
// Prints the port it listens on, then for each connection on /me/live: refuses a wrong
// bearer token with 401, otherwise sends the messages it reads as lines on standard input
// ("close" closes with 1000) and reports on standard output the close status it receives.
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const readline = require('readline');
const { WebSocketServer } = require('ws');

const [token, certFile, keyFile] = process.argv.slice(2);
const server = certFile
  ? https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) })
  : http.createServer();
const wss = new WebSocketServer({ noServer: true });
const sockets = new Set();

server.on('upgrade', (request, socket, head) => {
  const authorized = request.headers['authorization'] === `Bearer ${token}`;
  if (request.url !== '/me/live' || !authorized) {
    socket.end(`HTTP/1.1 ${authorized ? 404 : 401} Refused\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
    return;
  }
  wss.handleUpgrade(request, socket, head, (ws) => {
    sockets.add(ws);
    console.log(`connected ${request.headers['user-agent']}`);
    ws.on('close', (code) => {
      sockets.delete(ws);
      console.log(`closed ${code}`);
    });
  });
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  for (const ws of sockets) {
    if (line === 'close') ws.close(1000, 'bye');
    else ws.send(line);
  }
});
process.stdin.on('end', () => process.exit(0));

server.listen(0, '127.0.0.1', () => console.log(`port ${server.address().port}`));
