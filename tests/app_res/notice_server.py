"""A small HTTPS server for the notice download tests.

Arguments: certificate file, key file. Prints its port on the first line of standard output, then
serves until it is ended:
  /ok/<id>           200, a notice document with that id
  /notjson           200, a body that is not JSON
  /status/<code>     that status, an empty body
  /slow              answers nothing for a minute
  /big               200, a JSON document of 2 MiB
  /redirect/http     302 to the same server over http
  /redirect/https    302 to /ok/r over https
"""
import http.server
import json
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, code, body=b"", headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        port = self.server.server_address[1]
        path = self.path
        if path.startswith("/ok/"):
            notice = {"id": path[4:], "title": "Title", "message": "Message"}
            self.answer(200, json.dumps(notice).encode())
        elif path == "/notjson":
            self.answer(200, b"<html>not json</html>")
        elif path.startswith("/status/"):
            self.answer(int(path[8:]))
        elif path == "/slow":
            time.sleep(60)
        elif path == "/big":
            self.answer(200, b'{"id": "' + b"x" * (2 * 1024 * 1024) + b'"}')
        elif path == "/redirect/http":
            self.answer(302, headers=[("Location", "http://localhost:%d/ok/h" % port)])
        elif path == "/redirect/https":
            self.answer(302, headers=[("Location", "https://localhost:%d/ok/r" % port)])
        else:
            self.answer(404)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
