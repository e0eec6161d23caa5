"""The stage worker: run as a script by the interpreter ORVEND_STAGE_PYTHON names, it serves the
host's requests one at a time until its stdin closes. See stage_protocol and docs/stages.md."""

import os
import sys
import time
import traceback
import types


def _load_protocol():
    here = os.path.dirname(os.path.abspath(__file__))
    # The package folder is not a place to import top-level modules from.
    if sys.path and os.path.abspath(sys.path[0] or os.curdir) == here:
        del sys.path[0]
    # Loaded from its file on its own, not as part of the package: the worker's interpreter
    # need not be able to import the package (nor run its __init__).
    path = os.path.join(here, "stage_protocol.py")
    module = types.ModuleType("orvend_stage_protocol")
    module.__file__ = path
    sys.modules[module.__name__] = module  # before it runs: its dataclasses look it up
    with open(path, "rb") as f:
        exec(compile(f.read(), path, "exec"), module.__dict__)
    return module


protocol = _load_protocol()


class Worker:
    def __init__(self, out):
        self.out = out
        self.stages = {}  # (slot, name) -> (callable, registration)

    def send(self, message):
        self.out.write(protocol.encode_message(message))
        self.out.flush()

    def stage(self, request):
        key = (request["slot"], request["name"], request.get("variable"))
        if key not in self.stages:
            self.stages[key] = protocol.find_stage(*key)
        return self.stages[key]

    def resolve(self, request):
        try:
            found = self.stage(request)
        except protocol.RegistrationError as error:
            return {"ok": False, "error": str(error)}
        if found is None:
            return {"ok": True, "found": False}
        return {"ok": True, "found": True, "registration": found[1]}

    def run(self, request):
        try:
            found = self.stage(request)
        except protocol.RegistrationError as error:
            return {"ok": False, "error": str(error)}
        if found is None:
            return {"ok": False, "error": "no %s stage %r is registered in the worker"
                    % (request["slot"], request["name"])}
        stage, registration = found
        shape = request["image"]
        width, height, channels = shape["width"], shape["height"], shape["channels"]
        mapping, view = protocol.map_pixels(shape["path"], width * height * channels)
        try:
            image = protocol.StageImage(width, height, channels, view)
            start = time.perf_counter()
            try:
                result = protocol.check_result(stage(image, request["settings"]), channels)
            except Exception as error:
                return {"ok": False, "error": "%s: %s" % (type(error).__name__, error),
                        "traceback": traceback.format_exc()}
            seconds = time.perf_counter() - start
            image = None
            reply = {"ok": True, "seconds": seconds, "registration": registration,
                     "image": {"path": request["result"] + ".pixels", "width": result.width,
                               "height": result.height, "channels": result.channels}}
            protocol.write_pixels(reply["image"]["path"], result.pixels)
            if result.latents is not None:
                data, description = result.latents
                path = request["result"] + ".latents"
                protocol.write_pixels(path, data)
                reply["latents"] = {"path": path, "size": memoryview(data).nbytes,
                                    "description": description}
            return reply
        finally:
            view.release()
            if mapping is not None:
                try:
                    mapping.close()
                except BufferError:  # the stage kept a view of the image; it goes with it
                    pass

    def serve(self, requests):
        self.send({"hello": True, "protocol": protocol.PROTOCOL, "pid": os.getpid(),
                   "python": "%d.%d.%d" % sys.version_info[:3]})
        for line in requests:
            if not line.strip():
                continue
            request = protocol.decode_message(line)
            op = request.get("op")
            if op == "resolve":
                reply = self.resolve(request)
            elif op == "run":
                reply = self.run(request)
            else:
                reply = {"ok": False, "error": "unknown request %r" % (op,)}
            reply["id"] = request.get("id")
            self.send(reply)


def main():
    # The protocol has stdout to itself: what a stage prints goes to stderr.
    with os.fdopen(os.dup(1), "wb") as out:
        os.dup2(2, 1)
        sys.stdout = sys.stderr
        Worker(out).serve(sys.stdin.buffer)


if __name__ == "__main__":
    main()
