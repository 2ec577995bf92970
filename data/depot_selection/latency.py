def selectDepot(clientConfig, masterDepot, alternativeDepots=[]):
	try:
		from kelm.utils.ping import ping
	except ImportError:
		from kelmcommon.utils.ping import ping
	from urllib.parse import urlparse

	def logDepots():
		logger.info("Choosing depot from list of depots:")
		logger.info("   Master depot: {0} (networkAddress={1})".format(masterDepot, masterDepot.networkAddress))
		for alternativeDepot in alternativeDepots:
			logger.info(
				"   Alternative depot: {0} (masterDepotId={1}, networkAddress={2})".format(
					alternativeDepot, alternativeDepot.masterDepotId, alternativeDepot.networkAddress
				)
			)

	def getLatencyInformation(depots):
		latencyInformation = []
		for depot in depots:
			if not depot.depotWebdavUrl:
				logger.info("Skipping {0} because depotWebdavUrl is missing".format(depot))
				continue
			try:
				host = urlparse(depot.depotWebdavUrl).hostname
				logger.info("Ping {0} (host: {1})".format(depot, host))
				latency = ping(host)
				if latency is None:
					logger.info("Ping to depot {0} timed out.".format(depot))
					continue
				logger.info("Latency of depot {0}: {1:0.3f} ms".format(depot, latency * 1000))
				latencyInformation.append((depot, latency))
			except Exception as error:
				logger.warning(error)
		return latencyInformation

	def getDepotWithLowestLatency(latencyInformation):
		selectedDepot = None
		minValue = None
		for depot, latency in latencyInformation:
			if minValue is None or latency < minValue:
				minValue = latency
				selectedDepot = depot
		if selectedDepot is not None:
			logger.notice("Depot with lowest latency: {0} ({1:0.3f} ms)".format(selectedDepot, minValue * 1000))
		return selectedDepot

	logDepots()
	if not alternativeDepots:
		return masterDepot

	depots = [masterDepot] + list(alternativeDepots)

	selectedDepot = getDepotWithLowestLatency(getLatencyInformation(depots))
	if selectedDepot is None:
		logger.info("No depot with lowest latency, falling back to master depot.")
		selectedDepot = masterDepot
	return selectedDepot
