# Configures a tiny copy of the build-settings step with wrongly formed values and checks that
# each one stops the configure step with a message naming the setting.
#   cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch> -P check_settings.cmake
set(cases
  "VELMORA_COMMIT_ID=ABCDEF0000000000000000000000000000000000"
  "VELMORA_COMMIT_ID=123"
  "VELMORA_BUILD_NUMBER=65536"
  "VELMORA_PRODUCT_NAME="
  "VELMORA_REPORT_PROJECT_ID=123456"
  "VELMORA_REPORT_PUBLIC_KEY=0000000000000000000000000000000g"
  "VELMORA_REINSTALL_URL=http://go.velmora.invalid/brickwoldlauncher"
  "VELMORA_LAUNCHER_MANIFEST_URL=https://x.invalid/v1/products/launcher/00/windows-x86.json")
include("${SOURCE_DIR}/cmake/VelmoraConfigureCheck.cmake")
velmora_scratch_project("${WORK_DIR}" "${SOURCE_DIR}" common/src/build STUBS velmora_library velmora_test)
set(i 0)
foreach(case IN LISTS cases)
  string(REGEX REPLACE "=.*" "" setting "${case}")
  velmora_expect_configure_rejects("${WORK_DIR}" "b${i}" ${setting} "${setting} must be" "-D${case}")
  math(EXPR i "${i} + 1")
endforeach()
velmora_expect_configure_accepts("${WORK_DIR}" good)
