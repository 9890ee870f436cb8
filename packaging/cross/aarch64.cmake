set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(LINKGAUGE_TRIPLE aarch64-linux-gnu)
set(LINKGAUGE_QEMU aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux_gnu.cmake)
