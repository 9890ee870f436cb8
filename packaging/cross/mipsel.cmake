set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(LINKGAUGE_TRIPLE mipsel-linux-gnu)
set(LINKGAUGE_QEMU mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/linux_gnu.cmake)
