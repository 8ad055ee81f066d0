// The history database's schema: created on first use, upgraded by added columns, never dropped.

/** Run in order; a failure ends the opening. */
export const BASE_STATEMENTS = [
	`CREATE TABLE IF NOT EXISTS run_history (
		id INTEGER PRIMARY KEY AUTOINCREMENT,
		ts INTEGER NOT NULL,
		name TEXT NOT NULL,
		method TEXT NOT NULL,
		url TEXT NOT NULL,
		status INTEGER NOT NULL,
		duration_ms INTEGER NOT NULL,
		body_snippet TEXT NOT NULL
	)`,
	`CREATE VIRTUAL TABLE IF NOT EXISTS run_history_fts USING fts5(
		name, url, body_snippet, content='run_history', content_rowid='id'
	)`,
	`CREATE TABLE IF NOT EXISTS spec_cache (
		provider_id TEXT PRIMARY KEY,
		url TEXT NOT NULL,
		fetched_at INTEGER NOT NULL,
		document TEXT NOT NULL
	)`,
	`CREATE TABLE IF NOT EXISTS spec_baseline (
		provider_id TEXT PRIMARY KEY,
		signatures TEXT NOT NULL,
		seen_at INTEGER NOT NULL
	)`,
	`CREATE TABLE IF NOT EXISTS schema_baseline (
		provider_id TEXT PRIMARY KEY,
		schema TEXT NOT NULL,
		seen_at INTEGER NOT NULL
	)`,
	`CREATE TABLE IF NOT EXISTS spec_version (
		id INTEGER PRIMARY KEY AUTOINCREMENT,
		provider_id TEXT NOT NULL,
		version INTEGER NOT NULL,
		captured_at INTEGER NOT NULL,
		endpoints TEXT NOT NULL,
		UNIQUE (provider_id, version)
	)`,
	`CREATE INDEX IF NOT EXISTS spec_version_provider ON spec_version (provider_id, version DESC)`,
	`CREATE TABLE IF NOT EXISTS chain_run_history (
		id INTEGER PRIMARY KEY AUTOINCREMENT,
		ts INTEGER NOT NULL,
		chain_name TEXT NOT NULL,
		success INTEGER NOT NULL,
		duration_ms INTEGER NOT NULL,
		nodes TEXT NOT NULL,
		error TEXT,
		cloud_synced INTEGER NOT NULL DEFAULT 0
	)`,
	`CREATE TABLE IF NOT EXISTS contract_drift_history (
		id INTEGER PRIMARY KEY AUTOINCREMENT,
		ts INTEGER NOT NULL,
		provider_id TEXT NOT NULL,
		provider_name TEXT NOT NULL,
		method TEXT NOT NULL,
		path TEXT NOT NULL,
		status INTEGER NOT NULL,
		kind TEXT NOT NULL,
		field_path TEXT,
		expected TEXT,
		actual TEXT,
		dismissed INTEGER NOT NULL DEFAULT 0,
		cloud_synced INTEGER NOT NULL DEFAULT 0
	)`,
	`CREATE INDEX IF NOT EXISTS contract_drift_provider ON contract_drift_history (provider_id, dismissed, ts DESC)`,
	`CREATE INDEX IF NOT EXISTS run_history_endpoint ON run_history (method, url, ts DESC)`,
	`CREATE TABLE IF NOT EXISTS secret_scan_allowlist (
		id INTEGER PRIMARY KEY AUTOINCREMENT,
		fingerprint TEXT NOT NULL UNIQUE,
		kind TEXT NOT NULL,
		field_path TEXT NOT NULL,
		file_path TEXT NOT NULL,
		created_at INTEGER NOT NULL
	)`,
	`CREATE TABLE IF NOT EXISTS langgraph_run_history (
		id INTEGER PRIMARY KEY AUTOINCREMENT,
		ts INTEGER NOT NULL,
		request_name TEXT NOT NULL,
		url TEXT NOT NULL,
		success INTEGER NOT NULL,
		duration_ms INTEGER NOT NULL,
		stream_mode TEXT NOT NULL,
		message_count INTEGER NOT NULL,
		tool_call_count INTEGER NOT NULL,
		total_tokens INTEGER,
		summary TEXT NOT NULL,
		error TEXT,
		cloud_synced INTEGER NOT NULL DEFAULT 0
	)`,
	`CREATE TABLE IF NOT EXISTS spec_change_log (
		id INTEGER PRIMARY KEY AUTOINCREMENT,
		provider_id TEXT NOT NULL,
		detected_at INTEGER NOT NULL,
		endpoint_id TEXT NOT NULL,
		kind TEXT NOT NULL,
		method TEXT,
		path TEXT,
		title TEXT,
		detail TEXT NOT NULL,
		from_signature TEXT,
		to_signature TEXT,
		rule TEXT
	)`,
	`CREATE INDEX IF NOT EXISTS spec_change_log_provider ON spec_change_log (provider_id, detected_at DESC)`,
	`CREATE INDEX IF NOT EXISTS spec_change_log_time ON spec_change_log (detected_at)`,
	`CREATE TABLE IF NOT EXISTS spec_review_state (
		provider_id TEXT PRIMARY KEY,
		last_reviewed_at INTEGER,
		last_poll TEXT,
		last_poll_schema TEXT,
		last_poll_at INTEGER
	)`
];

/** Each adds a column that older databases lack; failing (it exists) is expected. */
export const UPGRADE_STATEMENTS = [
	'ALTER TABLE run_history ADD COLUMN protocol TEXT',
	'ALTER TABLE run_history ADD COLUMN source TEXT',
	'ALTER TABLE run_history ADD COLUMN source_detail TEXT',
	'ALTER TABLE run_history ADD COLUMN request_bytes INTEGER',
	'ALTER TABLE run_history ADD COLUMN response_bytes INTEGER',
	'ALTER TABLE run_history ADD COLUMN error TEXT',
	'ALTER TABLE run_history ADD COLUMN cloud_synced INTEGER NOT NULL DEFAULT 0',
	'ALTER TABLE run_history ADD COLUMN request_json TEXT',
	'ALTER TABLE run_history ADD COLUMN tests_json TEXT',
	'ALTER TABLE chain_run_history ADD COLUMN source TEXT',
	'ALTER TABLE chain_run_history ADD COLUMN source_detail TEXT',
	'ALTER TABLE run_history ADD COLUMN script_logs_json TEXT',
	// Rows kept before the native redactor read them have 0: an agent reads neither their body nor their request.
	'ALTER TABLE run_history ADD COLUMN redacted INTEGER NOT NULL DEFAULT 0'
];

export const AGENT_STATEMENTS = [
	`CREATE TABLE IF NOT EXISTS agent_events (
		id INTEGER PRIMARY KEY AUTOINCREMENT,
		ts INTEGER NOT NULL,
		client TEXT NOT NULL,
		client_version TEXT,
		session TEXT,
		kind TEXT NOT NULL,
		tool TEXT,
		decision TEXT,
		status TEXT,
		duration_ms INTEGER,
		bytes_out INTEGER,
		run_id INTEGER REFERENCES run_history(id) ON DELETE SET NULL,
		provider_id TEXT,
		endpoint_id TEXT,
		summary TEXT NOT NULL,
		args_preview TEXT,
		error TEXT,
		note TEXT,
		detail_json TEXT,
		agent_session TEXT
	)`,
	`CREATE INDEX IF NOT EXISTS agent_events_ts ON agent_events (ts DESC)`,
	`CREATE INDEX IF NOT EXISTS agent_events_session ON agent_events (client, session, ts)`,
	`CREATE INDEX IF NOT EXISTS run_history_source ON run_history (source, ts DESC)`,
	`CREATE TABLE IF NOT EXISTS agent_sessions (
		id TEXT PRIMARY KEY,
		client TEXT NOT NULL,
		client_version TEXT,
		title TEXT NOT NULL,
		goal TEXT,
		defaults_json TEXT,
		started_at INTEGER NOT NULL,
		last_active_at INTEGER NOT NULL,
		ended_at INTEGER,
		end_reason TEXT,
		summary TEXT
	)`,
	`CREATE INDEX IF NOT EXISTS agent_sessions_client ON agent_sessions (client, started_at DESC)`
];

/** Databases whose agent table predates these columns gain them here. */
export const AGENT_UPGRADE_STATEMENTS = [
	'ALTER TABLE agent_events ADD COLUMN detail_json TEXT',
	'ALTER TABLE agent_events ADD COLUMN agent_session TEXT',
	'CREATE INDEX IF NOT EXISTS agent_events_agent_session ON agent_events (agent_session, ts)'
];

export const REBUILD_FTS = "INSERT INTO run_history_fts(run_history_fts) VALUES ('rebuild')";

export const RUN_COLUMNS =
	'id, ts, name, method, url, status, duration_ms, body_snippet, protocol, source, source_detail, ' +
	'request_bytes, response_bytes, error, cloud_synced, request_json, tests_json, script_logs_json, redacted';
