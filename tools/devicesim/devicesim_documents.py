"""Settings documents that a device keeps: a GET answers the document as it stands, a PUT replaces it,
a DELETE of its region list drops regions. Lets a test write settings and read back what the device
kept, as with a real camera.

Loaded by devicesim.py, which hands over its action table and control tables through register().

Rule actions (besides the fields every rule has; use "method": "*" for a document rule):
    {"action": "document", "document": NAME (default: the request path), "body": "...",
     "statusCode": 1, "keep": {"ELEMENT": "PARENT", ...}}
        GET answers the document (the rule's body until a PUT replaced it). PUT answers a
        ResponseStatus with "statusCode" and its requestURL; with statusCode 1 (the default) the request
        body becomes the document, with any other code (a refusal) the document stays. An ELEMENT of
        "keep" that the PUT leaves out keeps its old value: it goes back in as the first child of
        PARENT, as an ISAPI device keeps settings a partial PUT does not name.
    {"action": "regions", "document": NAME, "region": "PrivacyMaskRegion"}
        For a DELETE of ".../regions" every "region" element of the document is removed; of
        ".../regions/N" only the one whose id is N. Answers a ResponseStatus with statusCode 1.

Control port:
    GET /document?name=NAME   the document as it stands (404 when the device has no such document)
POST /reset forgets every stored document.
"""

import re
import threading
import urllib.parse

LOCK = threading.Lock()
DOCUMENTS = {}


def status_body(path, code):
    return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ResponseStatus version=\"1.0\"><requestURL>%s</requestURL>"
            "<statusCode>%d</statusCode><statusString>%s</statusString></ResponseStatus>\n"
            % (path, code, "OK" if code == 1 else "Invalid Operation"))


def current(name, rule):
    with LOCK:
        if name not in DOCUMENTS:
            DOCUMENTS[name] = rule.get("body", "")
        return DOCUMENTS[name]


def element(tag, text):
    match = re.search(r"<%s\b[^>]*>.*?</%s>" % (re.escape(tag), re.escape(tag)), text, re.S)
    return match.group(0) if match else None


def merge_kept(old, new, keep):
    for tag, parent in keep.items():
        kept = element(tag, old)
        if kept is None or element(tag, new) is not None:
            continue
        opening = re.search(r"<%s\b[^>]*>" % re.escape(parent), new)
        if opening is not None:
            new = new[:opening.end()] + kept + new[opening.end():]
    return new


def make_document_action(send_reply):
    def action(handler, rule):
        name = rule.get("document", handler.path)
        document = current(name, rule)
        if handler.command == "PUT":
            code = int(rule.get("statusCode", 1))
            if code == 1:
                body = getattr(handler, "request_body", b"").decode("utf-8", "replace")
                with LOCK:
                    DOCUMENTS[name] = merge_kept(DOCUMENTS[name], body, rule.get("keep", {}))
            send_reply(handler, 200 if code == 1 else 403, status_body(handler.path, code), {})
            return
        send_reply(handler, int(rule.get("status", 200)), document, rule.get("headers", {}))
    return action


def make_regions_action(send_reply):
    def action(handler, rule):
        name = rule.get("document", "")
        tag = re.escape(rule.get("region", "PrivacyMaskRegion"))
        tail = handler.path.rsplit("/regions", 1)[-1].strip("/")
        pattern = re.compile(r"<%s\b[^>]*>.*?</%s>" % (tag, tag), re.S)
        with LOCK:
            document = DOCUMENTS.get(name)
            if document is not None:
                if tail:
                    wanted = "<id>%s</id>" % tail
                    document = pattern.sub(lambda m: "" if wanted in m.group(0) else m.group(0), document)
                else:
                    document = pattern.sub("", document)
                DOCUMENTS[name] = document
        send_reply(handler, 200, status_body(handler.path, 1), {})
    return action


def control_document(query):
    name = urllib.parse.parse_qs(query).get("name", [""])[0]
    with LOCK:
        if name not in DOCUMENTS:
            return 404, "no document %s\n" % name
        return 200, DOCUMENTS[name]


def reset():
    with LOCK:
        DOCUMENTS.clear()


def register(actions, control_get, control_post, reset_hooks, send_reply):
    actions["document"] = make_document_action(send_reply)
    actions["regions"] = make_regions_action(send_reply)
    control_get["/document"] = control_document
    reset_hooks.append(reset)
