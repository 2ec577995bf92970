# Read by ctest after every test has been added (see tests/CMakeLists.txt): the tests of more than
# 25 seconds, each with its seconds measured on two cores at ctest -j 6 (scripts/ci-cost) as its
# cost. Without times of its own (a clean clone) ctest starts the tests by falling cost, so these
# start first and no long test is the last one running; a name that no longer exists is ignored.
# A test that comes to take this long belongs here. A unit test suite named here
# ("<library>/<suite>") runs in a process of its own, beside the other suites of its library
# (cmake/discover_suites.cmake).
set_tests_properties([==[MessagebusLoadDaemonTest.HundredsOfBusConnectionsOfOneSessionLeaveRedisServingAndGoWithTheirClose]==] PROPERTIES COST 140)
set_tests_properties([==[MessagebusLoadDaemonTest.AForcedStopWithBusClientsSendingEndsEveryProcessCleanly]==] PROPERTIES COST 134)
set_tests_properties([==[LargeReadTest.LargeAnswerKeepsWorkerMemoryBounded]==] PROPERTIES COST 127)
set_tests_properties([==[LargeReadTest.ChunkedAnswersArriveWholeAndEqual]==] PROPERTIES COST 116)
set_tests_properties([==[vozarerid-backup-format/BackupFile]==] PROPERTIES COST 115)
set_tests_properties([==[DaemonLoginTest.ForcedStopUnderLoadEndsEveryProcessCleanly]==] PROPERTIES COST 101)
set_tests_properties([==[kelm-common-package/Engines/ArchiveRoundTrip]==] PROPERTIES COST 95)
set_tests_properties([==[ServerCertDaemonTest.ManagerReplacesALostCertificateAndRestartsTheWorkers]==] PROPERTIES COST 86)
set_tests_properties([==[kelm-common-objects/ObjectSourceTest]==] PROPERTIES COST 86)
set_tests_properties([==[LargeReadTest.ClientLeavingMidAnswerLeavesTheWorkerHealthy]==] PROPERTIES COST 80)
set_tests_properties([==[DaemonTest.FreshlyRestartedWorkerKilledTwiceIsRestartedAndServes]==] PROPERTIES COST 77)
set_tests_properties([==[vozarerid-backup/BackupRoundTrip]==] PROPERTIES COST 75)
set_tests_properties([==[RedisPoolDaemonTest.ABatchOf1000CallsStaysWithinThePoolBound]==] PROPERTIES COST 75)
set_tests_properties([==[DaemonTest.ConnectionsEndingTogetherLeaveTheWorkerRunning]==] PROPERTIES COST 74)
set_tests_properties([==[PoolShareDaemonTest.AdministratorIsServedWhileAClientFloodsThePool]==] PROPERTIES COST 56)
set_tests_properties([==[vozarerid-backend-mysql/MigrationTest]==] PROPERTIES COST 54)
set_tests_properties([==[RedisLossDaemonTest.AfterAFlushTheBusAnswersAgainAndTheRecordsAreWrittenAgain]==] PROPERTIES COST 46)
set_tests_properties([==[vozarerid-backend-hosts/HostCertificateTest]==] PROPERTIES COST 44)
set_tests_properties([==[kelm-common-base/CompressionTest]==] PROPERTIES COST 44)
set_tests_properties([==[AdminPageBrowserTest.AnAdministratorWorksThroughThePage]==] PROPERTIES COST 40)
set_tests_properties([==[kelm-legacy-system-posix/ImagingTest]==] PROPERTIES COST 40)
set_tests_properties([==[MessagebusDaemonTest.SubscriptionsComeBackAfterTheConnectionIsLost]==] PROPERTIES COST 37)
set_tests_properties([==[DaemonTest.WorkersServeAreSupervisedAndFollowReloads]==] PROPERTIES COST 36)
set_tests_properties([==[DepotRegistrationTest.UnattendedWithAndWithoutAVerifyingCaFile]==] PROPERTIES COST 35)
set_tests_properties([==[ServerCertDaemonTest.DepotStartWaitsForTheConfigurationServer]==] PROPERTIES COST 34)
set_tests_properties([==[LargeReadTest.RowAnswersEqualValueAnswers]==] PROPERTIES COST 34)
set_tests_properties([==[MessagebusQuotaDaemonTest.OversizedMessagesAreRefusedAndNotStored]==] PROPERTIES COST 34)
set_tests_properties([==[vozarerid-auth/AuthenticatorTest]==] PROPERTIES COST 34)
set_tests_properties([==[DaemonLoginTest.FakeCredentialsDoNotOpenTheWayToLargeBodies]==] PROPERTIES COST 33)
set_tests_properties([==[PxeDaemonTest.AClientsBootConfigurationIsUpdatedHereAndThenOnItsDepot]==] PROPERTIES COST 33)
set_tests_properties([==[kelm-common-package/ArchiveOutsidePrograms]==] PROPERTIES COST 33)
set_tests_properties([==[GeneralMethodsDaemonTest.AdministratorServiceMethods]==] PROPERTIES COST 32)
set_tests_properties([==[DaemonControlTest.StartGivesUpWhenRedisStaysDown]==] PROPERTIES COST 31)
set_tests_properties([==[LargeReadTest.ConfigValueAnswersEqualValueAnswers]==] PROPERTIES COST 30)
set_tests_properties([==[DepotRegistrationTest.InteractiveOnATerminal]==] PROPERTIES COST 29)
set_tests_properties([==[AdminDaemonTest.ApplicationStateAndMessageBus]==] PROPERTIES COST 29)
set_tests_properties([==[KelmCaDaemonTest.ServesTheCaOfTheSetUpAndARenewedOneWithoutRestart]==] PROPERTIES COST 28)
set_tests_properties([==[AdminDaemonTest.RoutesServeAdministratorsOnly]==] PROPERTIES COST 28)
set_tests_properties([==[vozarerid-ssl/ServerCertTest]==] PROPERTIES COST 28)
set_tests_properties([==[vozarerid-auth/SamlEndpointsTest]==] PROPERTIES COST 27)
set_tests_properties([==[SetupFirstStartTest.FreshMachineAndASecondRunThatChangesNothing]==] PROPERTIES COST 27)
set_tests_properties([==[vozarerid-backend-mysql/QueriesDatabase]==] PROPERTIES COST 26)
set_tests_properties([==[vozarerid-backend-legacy-methods/LegacyProductStatesTest]==] PROPERTIES COST 26)
set_tests_properties([==[DaemonLoginTest.AdministratorWebSocketsForbidOtherUsers]==] PROPERTIES COST 26)
set_tests_properties([==[DhcpdDaemonTest.TheHookReachesTheClientsDepot]==] PROPERTIES COST 25)
set_tests_properties([==[MessagebusQuotaDaemonTest.WritesIntoChannelsNobodyReadsHaveABudgetAndGoWithTheConnection]==] PROPERTIES COST 25)
set_tests_properties([==[HostControlDaemonTest.TheResponsibleDepotSendsTheWakeOnLanPacket]==] PROPERTIES COST 25)
set_tests_properties([==[DaemonTest.AnnouncedBodiesOfPeersNotLoggedInAreRefusedUnread]==] PROPERTIES COST 25)

# The test whose 500 TLS connections must all have sent their request within 5 s of the first half
# holds four of ctest's slots: on two loaded cores, seven other tests beside it left the worker's
# handshakes too slow for that.
set_tests_properties([==[DaemonTest.ConnectionsEndingTogetherLeaveTheWorkerRunning]==] PROPERTIES PROCESSORS 4)

# The health checks keep their results under one Redis key of the machine, "vozarerid:checkcache",
# whatever the daemon's prefix: the tests that run them (the command and the diagnostic report)
# take turns, or one reads the results that another stored from its own database.
set_tests_properties([==[HealthCheckCliTest.JsonAndNagiosOfTheRegisteredChecks]==]
  [==[HealthChecksCliTest.ChecksOfTheInstallationInOrder]==] [==[HealthChecksCliTest.ProductChecks]==]
  [==[HealthChecksCliTest.ChecksOfTheServicesBeside]==] [==[DiagnosticDaemonTest.TheMethodAnswersAdministratorsOnly]==]
  [==[DiagnosticDaemonTest.TheCommandWritesTheReportCompressedByItsSuffix]==]
  [==[DiagnosticDaemonTest.AFailureEndsWithOneAndAnInterruptionWithTwo]==] PROPERTIES RESOURCE_LOCK vozarerid-checkcache)
