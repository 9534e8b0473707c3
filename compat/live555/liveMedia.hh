#pragma once

// Umbrella header of the media library stand-in.
#include "Boolean.hh"
#include "UsageEnvironment.hh"
#include "BasicUsageEnvironment.hh"
#include "NetAddress.hh"
#include "Groupsock.hh"
#include "GroupsockHelper.hh"
#include "Medium.hh"
#include "MediaSource.hh"
#include "FramedSource.hh"
#include "MediaSink.hh"
#include "TransportBufferedPacket.hh"
#include "InterleavedChannel.hh"

#if __has_include("MediaSession.hh")
#include "MediaSession.hh"
#endif
#if __has_include("DigestAuthentication.hh")
#include "DigestAuthentication.hh"
#endif
#if __has_include("Base64.hh")
#include "Base64.hh"
#endif
#if __has_include("strDup.hh")
#include "strDup.hh"
#endif
#if __has_include("SPropParameterSets.hh")
#include "SPropParameterSets.hh"
#endif
#if __has_include("RTPSource.hh")
#include "RTPSource.hh"
#endif
#if __has_include("MultiFramedRTPSource.hh")
#include "MultiFramedRTPSource.hh"
#endif
#if __has_include("RTCP.hh")
#include "RTCP.hh"
#endif
#if __has_include("RTPSink.hh")
#include "RTPSink.hh"
#endif
#if __has_include("RTPInterface.hh")
#include "RTPInterface.hh"
#endif
#if __has_include("SimpleRTPSource.hh")
#include "SimpleRTPSource.hh"
#endif
#if __has_include("H264VideoRTPSource.hh")
#include "H264VideoRTPSource.hh"
#endif
#if __has_include("H265VideoRTPSource.hh")
#include "H265VideoRTPSource.hh"
#endif
#if __has_include("JPEGVideoRTPSource.hh")
#include "JPEGVideoRTPSource.hh"
#endif
#if __has_include("MPEG4ESVideoRTPSource.hh")
#include "MPEG4ESVideoRTPSource.hh"
#endif
#if __has_include("MPEG4GenericRTPSource.hh")
#include "MPEG4GenericRTPSource.hh"
#endif
#if __has_include("RTPSourceFactory.hh")
#include "RTPSourceFactory.hh"
#endif
