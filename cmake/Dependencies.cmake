# System libraries (Debian i386 multiarch packages). pkg-config must answer for i386 too.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(GTest REQUIRED)
find_package(Boost REQUIRED)

find_path(TINYXML_INCLUDE_DIR tinyxml.h REQUIRED)
find_library(TINYXML_LIBRARY tinyxml REQUIRED)
add_library(TinyXML::TinyXML UNKNOWN IMPORTED)
set_target_properties(TinyXML::TinyXML PROPERTIES
  IMPORTED_LOCATION "${TINYXML_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${TINYXML_INCLUDE_DIR}"
  INTERFACE_COMPILE_DEFINITIONS TIXML_USE_STL)

find_path(TINYXML2_INCLUDE_DIR tinyxml2.h REQUIRED)
find_library(TINYXML2_LIBRARY tinyxml2 REQUIRED)
add_library(TinyXML2::TinyXML2 UNKNOWN IMPORTED)
set_target_properties(TinyXML2::TinyXML2 PROPERTIES
  IMPORTED_LOCATION "${TINYXML2_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${TINYXML2_INCLUDE_DIR}")
