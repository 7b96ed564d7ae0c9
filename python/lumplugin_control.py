"""A client of `lumplg serve`, the standard library only.

    control = Control("http://127.0.0.1:8400", token_file="~/.local/share/lumplugin/lumplg-serve.token")
    control.start(["Samples.SyntheticSignals"], name="sub01-run1")
    control.marker("Stimulus", items={"Contrast": 0.8})
    result = control.stop()          # once everything is saved
    print(result["recording"]["exit_status"])

Every method returns the server's JSON answer; an error answer raises ControlError with the
status and the server's message.
"""
import json
import os
import ssl
import urllib.error
import urllib.request

__all__ = ["Control", "ControlError"]


class ControlError(Exception):
    def __init__(self, status, message):
        super().__init__(f"{status}: {message}")
        self.status = status
        self.message = message


class Control:
    def __init__(self, url="http://127.0.0.1:8400", token=None, token_file=None, timeout=120,
                 cafile=None):
        """cafile: the certificate to trust for an https URL beside the system's (e.g. the
        server's own self-signed one)."""
        if token is None:
            with open(os.path.expanduser(token_file)) as file:
                token = file.read().strip()
        self.url = url.rstrip("/") + "/api/v1"
        self.timeout = timeout
        self._token = token
        self._context = ssl.create_default_context(cafile=cafile) if url.startswith(
            "https:") else None

    def status(self):
        return self._call("GET", "/status")

    def plugins(self):
        return self._call("GET", "/plugins")["plugins"]

    def recordings(self):
        return self._call("GET", "/recordings")["recordings"]

    def start(self, plugins, seconds=None, name=None, subject=None, task=None, session=None):
        """Starts a recording of exactly these plug-ins (CLSIDs or ProgIDs)."""
        body = {"plugins": list(plugins), "seconds": seconds}
        for key, value in (("name", name), ("subject", subject), ("task", task),
                           ("session", session)):
            if value is not None:
                body[key] = value
        return self._call("POST", "/recordings", body)

    def marker(self, name, third=None, items=None, comment=None, time=None):
        """A marker now, or at time seconds since the start; answers once it is on disk."""
        body = {"name": name}
        for key, value in (("third", third), ("items", items), ("comment", comment),
                           ("time", time)):
            if value is not None:
                body[key] = value
        return self._call("POST", "/recordings/current/markers", body)

    def stop(self):
        """Stops the recording; answers once it is saved, with its result and exit status."""
        return self._call("POST", "/recordings/current/stop", {})

    def _call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.url + path, data=data, method=method)
        request.add_header("Authorization", "Bearer " + self._token)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(request, timeout=self.timeout,
                                        context=self._context) as answer:
                return json.load(answer)
        except urllib.error.HTTPError as error:
            try:
                message = json.load(error).get("error", "")
            except ValueError:
                message = error.reason
            raise ControlError(error.code, message) from None
