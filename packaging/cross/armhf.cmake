set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(LINKGAUGE_TRIPLE arm-linux-gnueabihf)
set(LINKGAUGE_QEMU arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux_gnu.cmake)
