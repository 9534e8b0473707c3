#!/usr/bin/python3
"""An ISAPI IP camera for the device simulator, as the main job and end-to-end tests use it.

Everything a device controller asks while it identifies the camera, reads its capabilities and its
per-input settings and then runs: device information, one video input with a main and a sub-stream,
the RTSP port (its adminAccesses name the port of the RTSP server that carries the video), audio and
two-way audio channels, I/O ports, event triggers and schedules, motion detection, privacy mask,
colour, time and NTP; PUT and DELETE answered with an OK ResponseStatus; the two-way audio session
opened with a session id; the alert stream ("alert", fed through the simulator's control port) and
the talk-back upload ("talkback", recorded by the simulator's sink).

As a module: rules(...) gives the rule list for the simulator's POST /rules; alert_part(...) one
multipart part of the alert stream. As a script (standard library only):

    mainjob_camera.py rules [--rtsp-port N] [--width W] [--height H] [--fps F]   prints the rules
    mainjob_camera.py alert --event VMD|videoloss|IO [--state active|inactive] [--channel 1]
                      [--time YYYY-MM-DDTHH:MM:SS]                               prints one part
"""

import argparse
import json
import sys
import time

ALERT_STREAM = "alert"
TALKBACK_SINK = "talkback"
BOUNDARY = "boundary"
MAIN_STREAM_PATH = "/Streaming/Channels/101"
SUB_STREAM_PATH = "/Streaming/Channels/102"
# Requests below this path are the camera's streams (RTSP, also tunnelled through its HTTP port).
STREAM_PATH_PREFIX = "/Streaming/"

XML = '<?xml version="1.0" encoding="UTF-8"?>\n'


def ok_status(url=""):
    request = "<requestURL>%s</requestURL>" % url if url else ""
    return (XML + '<ResponseStatus version="2.0">%s<statusCode>1</statusCode><statusString>OK</statusString>'
            "<subStatusCode>ok</subStatusCode></ResponseStatus>" % request)


def streaming_channel(channel_id, width, height, fps, codec="H.264"):
    return (XML + '<StreamingChannel version="2.0"><id opt="101,102">%d</id><channelName>Camera 01</channelName>'
            "<enabled>true</enabled>"
            "<Transport><ControlProtocolList><ControlProtocol><streamingTransport>RTSP</streamingTransport>"
            "</ControlProtocol></ControlProtocolList></Transport>"
            "<Video><enabled>true</enabled><videoInputChannelID>1</videoInputChannelID>"
            '<videoCodecType opt="H.264,MJPEG">%s</videoCodecType>'
            '<videoScanType opt="progressive">progressive</videoScanType>'
            '<videoResolutionWidth opt="%d*%d,320*240">%d</videoResolutionWidth>'
            '<videoResolutionHeight opt="%d*%d,320*240">%d</videoResolutionHeight>'
            '<videoQualityControlType opt="CBR,VBR">VBR</videoQualityControlType>'
            '<constantBitRate min="32" max="8192">2048</constantBitRate>'
            '<fixedQuality opt="1,20,40,60,80,100">60</fixedQuality>'
            '<maxFrameRate opt="%d,1250,600">%d</maxFrameRate></Video>'
            "<Audio><enabled>false</enabled></Audio></StreamingChannel>"
            % (channel_id, codec, width, height, width, width, height, height, fps * 100, fps * 100))


def rule(method, path, body, status=200, **more):
    r = {"method": method, "path": path, "status": status, "body": body,
         "headers": {"Content-Type": "application/xml"}}
    r.update(more)
    return r


PRESETS = ((1, "Door"), (2, "Gate"))


def rules(rtsp_port=554, width=640, height=360, fps=25, sub_width=320, sub_height=240, dome=False):
    """The simulator's rule list for the camera; exact paths first, catch-alls last. A dome has PTZ:
    two presets, and every PTZ command accepted."""
    return _clean(_rules(rtsp_port, width, height, fps, sub_width, sub_height, dome))


def _ptz_rules(dome):
    if not dome:
        # A fixed camera has no PTZ: it says so, as such cameras do.
        return [rule("GET", None, XML + '<ResponseStatus version="2.0"><requestURL>/ISAPI/PTZCtrl</requestURL>'
                     "<statusCode>4</statusCode><statusString>Invalid Operation</statusString>"
                     "<subStatusCode>notSupport</subStatusCode></ResponseStatus>", status=403,
                     prefix="/ISAPI/PTZCtrl/")]
    presets = "".join("<PTZPreset><enabled>true</enabled><id>%d</id><presetName>%s</presetName></PTZPreset>" % p
                      for p in PRESETS)
    return [
        rule("GET", "/ISAPI/PTZCtrl/channels/1/presets", XML + '<PTZPresetList version="2.0">%s</PTZPresetList>' % presets),
        rule("*", None, ok_status(), prefix="/ISAPI/PTZCtrl/"),
    ]


def _rules(rtsp_port, width, height, fps, sub_width, sub_height, dome):
    grid = "ffffff" * 18
    kind = "IPDome" if dome else "IPCamera"
    return [
        rule("GET", "/ISAPI/System/deviceInfo",
             XML + '<DeviceInfo version="2.0"><deviceName>Main job camera</deviceName>'
             "<deviceID>00000000-0000-0000-0000-000000000001</deviceID><model>DS-2CD2042WD-I</model>"
             "<serialNumber>DS-2CD2042WD-I20260101AAWR000000001</serialNumber>"
             "<macAddress>44:19:b6:00:00:01</macAddress><firmwareVersion>V5.5.0</firmwareVersion>"
             "<firmwareReleasedDate>build 170725</firmwareReleasedDate><deviceDescription>%s</deviceDescription>"
             "<deviceType>%s</deviceType><systemContact>STD-CGI</systemContact></DeviceInfo>" % (kind, kind)),
        rule("GET", "/ISAPI/Streaming/channels",
             XML + "<StreamingChannelList><StreamingChannel><id>101</id></StreamingChannel>"
             "<StreamingChannel><id>102</id></StreamingChannel></StreamingChannelList>"),
        rule("GET", "/ISAPI/System/Video/inputs/channels",
             XML + '<VideoInputChannelList version="2.0"><VideoInputChannel><id>1</id><inputPort>1</inputPort>'
             "<videoInputEnabled>true</videoInputEnabled><name>Camera 01</name></VideoInputChannel>"
             "</VideoInputChannelList>"),
        rule("GET", "/ISAPI/System/Audio/channels",
             XML + '<AudioChannelList version="2.0"><AudioChannel><id>1</id><enabled>true</enabled>'
             "<audioMode>talkOrListen</audioMode></AudioChannel></AudioChannelList>"),
        rule("GET", "/ISAPI/System/TwoWayAudio/channels",
             XML + '<TwoWayAudioChannelList version="2.0"><TwoWayAudioChannel><id>1</id><enabled>true</enabled>'
             "<audioCompressionType>G.711ulaw</audioCompressionType></TwoWayAudioChannel>"
             "</TwoWayAudioChannelList>"),
        rule("GET", "/ISAPI/System/IO",
             XML + '<IOPortList version="2.0"><IOInputPortList><IOInputPort><id>1</id><triggering>low</triggering>'
             "</IOInputPort></IOInputPortList><IOOutputPortList><IOOutputPort><id>1</id></IOOutputPort>"
             "</IOOutputPortList></IOPortList>"),
        rule("GET", "/ISAPI/System/IO/outputs/",
             XML + '<IOOutputPortList version="2.0"><IOOutputPort><id>1</id></IOOutputPort></IOOutputPortList>'),
        rule("GET", "/ISAPI/Event/triggers",
             XML + '<EventNotification version="2.0"><EventTriggerList><EventTrigger><id>VMD-1</id>'
             "<eventType>VMD</eventType><videoInputChannelID>1</videoInputChannelID>"
             "<EventTriggerNotificationList><EventTriggerNotification><notificationMethod>center</notificationMethod>"
             "</EventTriggerNotification></EventTriggerNotificationList></EventTrigger></EventTriggerList>"
             "</EventNotification>"),
        rule("GET", "/ISAPI/Streaming/channels/1/capabilities", streaming_channel(101, width, height, fps)),
        rule("GET", "/ISAPI/Streaming/channels/2/capabilities", streaming_channel(102, sub_width, sub_height, fps)),
        rule("GET", "/ISAPI/Streaming/channels/1", streaming_channel(101, width, height, fps)),
        rule("GET", "/ISAPI/Streaming/channels/2", streaming_channel(102, sub_width, sub_height, fps)),
        rule("GET", "/ISAPI/Security/adminAccesses",
             XML + '<AdminAccessProtocolList version="2.0"><AdminAccessProtocol><id>1</id><enabled>true</enabled>'
             "<protocol>HTTP</protocol><portNo>80</portNo></AdminAccessProtocol><AdminAccessProtocol><id>4</id>"
             "<enabled>true</enabled><protocol>RTSP</protocol><portNo>%d</portNo></AdminAccessProtocol>"
             "</AdminAccessProtocolList>" % rtsp_port),
        rule("GET", "/ISAPI/System/Video/inputs/channels/1/motionDetection",
             XML + '<MotionDetection version="2.0"><enabled>true</enabled><enableHighlight>false</enableHighlight>'
             "<samplingInterval>2</samplingInterval><startTriggerTime>500</startTriggerTime>"
             "<endTriggerTime>500</endTriggerTime><regionType>grid</regionType>"
             "<Grid><rowGranularity>18</rowGranularity><columnGranularity>22</columnGranularity></Grid>"
             "<MotionDetectionLayout><sensitivityLevel>60</sensitivityLevel><layout><gridMap>%s</gridMap>"
             "</layout></MotionDetectionLayout></MotionDetection>" % grid),
        rule("GET", "/ISAPI/Event/schedules/motionDetections",
             XML + '<Schedule version="2.0"><id>VMD_video1</id><eventType>VMD</eventType>'
             "<videoInputChannelID>1</videoInputChannelID><TimeBlockList>"
             + "".join("<TimeBlock><dayOfWeek>%d</dayOfWeek><TimeRange><beginTime>00:00</beginTime>"
                       "<endTime>24:00</endTime></TimeRange></TimeBlock>" % d for d in range(1, 8))
             + "</TimeBlockList></Schedule>"),
        rule("GET", "/ISAPI/Event/schedules/inputs/1",
             XML + '<Schedule version="2.0"><id>IO_IN_1</id><TimeBlockList></TimeBlockList></Schedule>'),
        rule("GET", "/ISAPI/Event/schedules/outputs/1",
             XML + '<Schedule version="2.0"><id>IO_OUT_1</id><TimeBlockList></TimeBlockList></Schedule>'),
        rule("GET", "/ISAPI/System/Video/inputs/channels/1/privacyMask",
             XML + '<PrivacyMask version="2.0"><enabled>false</enabled><PrivacyMaskRegionList>'
             "</PrivacyMaskRegionList></PrivacyMask>"),
        rule("GET", "/ISAPI/System/Video/inputs/channels/1/overlays/dateTimeOverlay",
             XML + '<DateTimeOverlay version="2.0"><enabled>true</enabled><positionX>0</positionX>'
             "<positionY>544</positionY><dateStyle>MM-DD-YYYY</dateStyle><timeStyle>24hour</timeStyle>"
             "<displayWeek>true</displayWeek></DateTimeOverlay>"),
        rule("GET", "/ISAPI/Image/channels/1",
             XML + '<ImageChannel version="2.0"><id>1</id><enabled>true</enabled><videoInputID>1</videoInputID>'
             "<imageMode>standard</imageMode><corridor><enabled>false</enabled></corridor>"
             "<Color><brightnessLevel>50</brightnessLevel><contrastLevel>50</contrastLevel>"
             "<saturationLevel>50</saturationLevel><hueLevel>50</hueLevel></Color></ImageChannel>"),
        rule("GET", "/ISAPI/Image/channels/imageModes/1",
             XML + '<ImageMode version="2.0"><type>standard</type><recommendation>'
             '<brightnessLevel min="0" max="100">50</brightnessLevel><contrastLevel min="0" max="100">50'
             '</contrastLevel><saturationLevel min="0" max="100">50</saturationLevel>'
             '<hueLevel min="0" max="100">50</hueLevel></recommendation></ImageMode>'),
        rule("GET", "/ISAPI/System/time/ntpServers",
             XML + '<NTPServerList version="2.0"><NTPServer><id>1</id><addressingFormatType>ipaddress'
             "</addressingFormatType><ipAddress>127.0.0.1</ipAddress><portNo>123</portNo>"
             "<Extensions><synchronizeInterval>1440</synchronizeInterval></Extensions></NTPServer></NTPServerList>"),
        rule("GET", "/ISAPI/System/time",
             XML + '<Time version="2.0"><timeMode>NTP</timeMode><localTime>%s</localTime>'
             "<timeZone>CST+0:00:00</timeZone></Time>" % time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime())),
        # The two-way audio session, its audio and its end.
        rule("PUT", "/ISAPI/System/TwoWayAudio/channels/1/open",
             XML + '<TwoWayAudioSession version="2.0"><sessionId>mainjob-session-1</sessionId></TwoWayAudioSession>'),
        rule("PUT", "/ISAPI/System/TwoWayAudio/channels/1/close", ok_status("/ISAPI/System/TwoWayAudio/channels/1/close")),
        {"method": "POST", "path": "/ISAPI/System/TwoWayAudio/channels/1/audioData", "action": "sink",
         "sink": TALKBACK_SINK, "status": 200},
        # The alert stream stays silent until the control port feeds it.
        {"method": "GET", "path": "/ISAPI/Event/notification/alertStream", "action": "stream",
         "stream": ALERT_STREAM, "boundary": BOUNDARY},
    ] + _ptz_rules(dome) + [
        # Whatever else the controller writes, the camera accepts.
        rule("PUT", None, ok_status(), prefix="/ISAPI/"),
        rule("DELETE", None, ok_status(), prefix="/ISAPI/"),
    ]


def _clean(rule_list):
    out = []
    for r in rule_list:
        r = dict(r)
        if r.get("path") is None:
            r.pop("path", None)
        out.append(r)
    return out


def rules_json(**kwargs):
    return json.dumps(rules(**kwargs))


def alert_part(event="VMD", state="active", channel=1, when=None, boundary=BOUNDARY):
    """One part of the alert stream: an EventNotificationAlert document after the boundary line."""
    if when is None:
        when = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime())
    id_name = "inputIOPortID" if event == "IO" else "channelID"
    body = (XML + '<EventNotificationAlert version="2.0" xmlns="http://www.isapi.org/ver20/XMLSchema">'
            "<ipAddress>127.0.0.1</ipAddress><portNo>80</portNo><protocol>HTTP</protocol>"
            "<macAddress>44:19:b6:00:00:01</macAddress><%s>%d</%s><dateTime>%s</dateTime>"
            "<activePostCount>1</activePostCount><eventType>%s</eventType><eventState>%s</eventState>"
            "<eventDescription>%s alarm</eventDescription></EventNotificationAlert>\r\n"
            % (id_name, channel, id_name, when, event, state, event))
    data = body.encode("utf-8")
    return ("--%s\r\nContent-Type: application/xml; charset=\"UTF-8\"\r\nContent-Length: %d\r\n\r\n"
            % (boundary, len(data))).encode("ascii") + data


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    r = sub.add_parser("rules")
    r.add_argument("--rtsp-port", type=int, default=554)
    r.add_argument("--width", type=int, default=640)
    r.add_argument("--height", type=int, default=360)
    r.add_argument("--fps", type=int, default=25)
    a = sub.add_parser("alert")
    a.add_argument("--event", default="VMD", choices=["VMD", "videoloss", "IO"])
    a.add_argument("--state", default="active", choices=["active", "inactive"])
    a.add_argument("--channel", type=int, default=1)
    a.add_argument("--time")
    args = parser.parse_args()
    if args.command == "rules":
        print(rules_json(rtsp_port=args.rtsp_port, width=args.width, height=args.height, fps=args.fps))
    else:
        sys.stdout.buffer.write(alert_part(args.event, args.state, args.channel, args.time))
    return 0


if __name__ == "__main__":
    sys.exit(main())
