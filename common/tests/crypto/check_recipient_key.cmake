# Configures the crypto folder alone with wrong recipient-key settings and checks that each one
# stops the configure step with a message naming VELMORA_RECIPIENT_PUBLIC_KEY, and that a
# packaging build accepts a key of its own.
#   cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch> -P check_recipient_key.cmake
set(rejected
  "-DVELMORA_RECIPIENT_PUBLIC_KEY=00"
  "-DVELMORA_RECIPIENT_PUBLIC_KEY=000000000000000000000000000000000000000000000000000000000000000g"
  "-DVELMORA_RECIPIENT_PUBLIC_KEY=00000000000000000000000000000000000000000000000000000000000000000"
  # well formed, but no key: the all-zero and another low-order point, p itself (not canonical),
  # the top bit set, a point of the twist
  "-DVELMORA_RECIPIENT_PUBLIC_KEY=0000000000000000000000000000000000000000000000000000000000000000"
  "-DVELMORA_RECIPIENT_PUBLIC_KEY=E0EB7A7C3B41B8AE1656E3FAF19FC46ADA098DEB9C32B1FD866205165F49B800"
  "-DVELMORA_RECIPIENT_PUBLIC_KEY=edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"
  "-DVELMORA_RECIPIENT_PUBLIC_KEY=9f113a2ef574f27e0b1d6fb9ecfe85360c235f649f8f7faf790d96b32119fc87"
  "-DVELMORA_RECIPIENT_PUBLIC_KEY=2a4ef29f59fe2664835b2e8d42ba05bd6ddccfa28650dda3cb29fb04d0101722"
  "-DVELMORA_RELEASE=ON")
set(accepted
  "-DVELMORA_RELEASE=OFF"
  "-DVELMORA_RELEASE=ON|-DVELMORA_RECIPIENT_PUBLIC_KEY=9f17d511cca72205aa7f83b8a3c1134470f6ecf04a94f2a5bd053846d1d14624")
include("${SOURCE_DIR}/cmake/VelmoraConfigureCheck.cmake")
velmora_scratch_project("${WORK_DIR}" "${SOURCE_DIR}" common/src/crypto
  STUBS velmora_library velmora_test target_compile_definitions)
set(i 0)
foreach(case IN LISTS rejected)
  velmora_expect_configure_rejects("${WORK_DIR}" "r${i}" VELMORA_RECIPIENT_PUBLIC_KEY
    "VELMORA_RECIPIENT_PUBLIC_KEY must" ${case})
  math(EXPR i "${i} + 1")
endforeach()
# The reason is named (the message is wrapped at spaces).
velmora_expect_configure_rejects("${WORK_DIR}" "zero" VELMORA_RECIPIENT_PUBLIC_KEY
  "VELMORA_RECIPIENT_PUBLIC_KEY must.*0000000000000000000000000000000000000000000000000000000000000000\"[ \n]+is[ \n]+a[ \n]+point[ \n]+of[ \n]+low[ \n]+order"
  "-DVELMORA_RECIPIENT_PUBLIC_KEY=0000000000000000000000000000000000000000000000000000000000000000")
velmora_expect_configure_rejects("${WORK_DIR}" "twist" VELMORA_RECIPIENT_PUBLIC_KEY
  "VELMORA_RECIPIENT_PUBLIC_KEY must.*[ \n]+not[ \n]+a[ \n]+point[ \n]+of[ \n]+the[ \n]+curve"
  "-DVELMORA_RECIPIENT_PUBLIC_KEY=2a4ef29f59fe2664835b2e8d42ba05bd6ddccfa28650dda3cb29fb04d0101722")
# (settings of one case are separated by "|")
foreach(case IN LISTS accepted)
  string(REPLACE "|" ";" settings "${case}")
  velmora_expect_configure_accepts("${WORK_DIR}" "a${i}" ${settings})
  math(EXPR i "${i} + 1")
endforeach()
