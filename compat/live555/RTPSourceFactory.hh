#pragma once
// Chooses the payload reader of a subsession by its codec name and makes the RTP source (or, for
// a send-only line, the RTP sink) and its RTCP instance. The groupsocks are null when packets
// travel over the RTSP connection.

#include "MediaSession.hh"

Boolean createSourceObjects(MediaSubsession& subsession, Groupsock* rtpGroupsock, Groupsock* rtcpGroupsock,
                            int useSpecialRTPoffset);
