// Turns the API's documents into what the pages show. No DOM here, so the rules can be read
// (and tried) on their own.
//
// The aggregate status documents hold each component's own document under a key that carries
// the source index ("DataSamplingThread::0", "RingBufferMQTT:0", ...). Every value in them is a
// string, and a component that is not there gives "" instead of an object.

// The read counter of a source runs from 1 to 10000 and then starts at 1 again.
export const READ_COUNTER_SPAN = 10000;
// A value the service puts in every channel of a sample it could not read.
export const NO_VALUE_MARKER = 1e-22;
// The values of the sample a replay delivers at the end of each file, as the sample text
// carries them: -9999 for whole numbers, -9999.99 for decimals (which the text's five digits
// round to -10000), "-9999" for texts (read as a number here too).
const END_OF_FILE_VALUES = new Set([-9999, -9999.99, -10000]);
export const END_OF_FILE_TEXT = 'end of file';

const INDEXED_KEYS = [
    ['sampling', /^DataSamplingThread::(\d+)$/],
    ['source', /^Source::(\d+)$/],
    ['buffer', /^RingBufferMQTT:(\d+)$/],
    ['processing', /^ProcessingThreadMQTT:(\d+)$/],
];

// The JSON of a status answer, or null when it is not a JSON object (the API answers
// "ErrorMessage here" when nothing has that name yet).
export function parseDocument(text) {
    try {
        const value = JSON.parse(text);
        return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : null;
    } catch {
        return null;
    }
}

function present(part) {
    return part !== null && typeof part === 'object';
}

function whole(text) {
    if (typeof text !== 'string' || !/^-?\d+$/.test(text.trim())) {
        return null;
    }
    return Number(text);
}

// One entry per source index found in any of the four documents, in index order.
// documents: {sampling, source, buffer, processing}, each a parsed document or null.
export function collectSources(documents) {
    const byIndex = new Map();
    for (const [kind, pattern] of INDEXED_KEYS) {
        const document = documents[kind];
        if (!present(document)) {
            continue;
        }
        for (const [key, part] of Object.entries(document)) {
            const match = pattern.exec(key);
            if (!match) {
                continue;
            }
            const index = Number(match[1]);
            if (!byIndex.has(index)) {
                byIndex.set(index, { index });
            }
            byIndex.get(index)[kind] = present(part) ? part : null;
        }
    }
    return [...byIndex.values()].sort((a, b) => a.index - b.index).map(describeSource);
}

function describeSource(parts) {
    const sampling = parts.sampling ?? null;
    const source = parts.source ?? null;
    const buffer = parts.buffer ?? null;
    const processing = parts.processing ?? null;
    const samplingThreadId = sampling ? whole(sampling['Sampling thread ID']) : null;
    const processingThreadId = processing ? whole(processing['Processing thread ID']) : null;
    // A source with a server of its own says whether that server is connected.
    const connection = typeof source?.['Connection'] === 'string' ? source['Connection'] : null;
    const running = samplingThreadId !== null && samplingThreadId > 0;
    return {
        index: parts.index,
        type: sampling?.['Sampling type'] || null,
        samplingRate: sampling ? whole(sampling['Sampling rate']) : null,
        channels: sampling ? whole(sampling['Number of channels']) : null,
        samplingThreadId,
        sourceKind: source?.['Source name'] || null,
        readCounter: source ? whole(source['Sample Number(1-10000)']) : null,
        address: source?.['OPC Address'] || null,
        bufferUsed: buffer ? whole(buffer['Used size']) : null,
        bufferHigh: buffer
            ? buffer['Volume of data in buffer >= 80% of total capacity?'] === 'true'
            : null,
        processingThreadId,
        unsentSamples: processing ? whole(processing['Number of unsent samples']) : null,
        packetSize: processing ? whole(processing['Packet size']) : null,
        // A source is connected while its sampling thread runs (the thread ends, and the service
        // builds the pipeline anew, when the source is lost) and, for a source with a server,
        // while that server is connected.
        connected: running && (connection === null || connection === 'connected'),
        connection: running ? connection : null,
        connectionError: running ? source?.['Connection error'] || null : null,
        processingRunning: processingThreadId !== null && processingThreadId > 0,
    };
}

// The names of the sources, from the document of every component ("all"): the sampling thread
// of source "X" is listed as "Sampling main thread : X" with its thread id, which the sampling
// document lists under the source's index. Returns a map from thread id to name.
export function sourceNamesByThreadId(allDocument) {
    const names = new Map();
    if (!present(allDocument)) {
        return names;
    }
    const prefix = 'Sampling main thread : ';
    for (const [key, part] of Object.entries(allDocument)) {
        if (key.startsWith(prefix) && present(part)) {
            const id = whole(part['Sampling thread ID']);
            if (id !== null && id > 0) {
                names.set(id, key.slice(prefix.length));
            }
        }
    }
    return names;
}

// Samples per second of each source from the advance of a counter between two looks. A read
// counter of a source runs from 1 to `span` and then starts at 1 again; a counter without a span
// only grows (a smaller value means the service started anew).
export class RateMeter {
    constructor(span = READ_COUNTER_SPAN, maxGapMs = 30000) {
        this.span = span;
        this.maxGapMs = maxGapMs;
        this.last = new Map();
    }

    // The rate since the previous look at this source, or null when there is none to compare
    // with (first look, another counting object, a long gap, a counter that went back).
    update(index, owner, counter, nowMs) {
        if (counter === null || counter === undefined) {
            this.last.delete(index);
            return null;
        }
        const previous = this.last.get(index);
        this.last.set(index, { owner, counter, nowMs });
        if (!previous || previous.owner !== owner) {
            return null;
        }
        const elapsedMs = nowMs - previous.nowMs;
        if (elapsedMs <= 0 || elapsedMs > this.maxGapMs) {
            return null;
        }
        let advance = counter - previous.counter;
        if (this.span) {
            advance = ((advance % this.span) + this.span) % this.span;
        } else if (advance < 0) {
            return null;
        }
        return (advance * 1000) / elapsedMs;
    }
}

// The status provider of each kind of source, found by this exact name. When several sources
// are of one kind the name is ambiguous and the first one registered answers.
export const SOURCE_PROVIDER_BY_TYPE = {
    FILEIMPORT: 'FileImportSource::name',
    OPC: 'OPCUASource::name',
    DUMMY: 'DummySource::name',
};

// For each source whose kind no other running source shares: the provider name whose document
// carries its read counter. A map from source index to provider name.
export function unambiguousSourceProviders(sources) {
    const byType = new Map();
    for (const s of sources) {
        if (s.type && s.samplingThreadId) {
            byType.set(s.type, [...(byType.get(s.type) ?? []), s.index]);
        }
    }
    const providers = new Map();
    for (const [type, indices] of byType) {
        if (indices.length === 1 && SOURCE_PROVIDER_BY_TYPE[type]) {
            providers.set(indices[0], SOURCE_PROVIDER_BY_TYPE[type]);
        }
    }
    return providers;
}

// The per-source figures of the Prometheus text the service offers at /metrics (when it does):
// a map from source index to {name, samplesRead, placeholderSamples, connected, fillRatio,
// capacity, storeSamples}.
export function parseMetrics(text) {
    const bySource = new Map();
    const wanted = {
        vantrel_source_samples_read_total: 'samplesRead',
        vantrel_source_placeholder_samples_total: 'placeholderSamples',
        vantrel_source_connected: 'connected',
        vantrel_ring_buffer_fill_ratio: 'fillRatio',
        vantrel_ring_buffer_capacity_samples: 'capacity',
        vantrel_ring_buffer_samples: 'bufferSamples',
        vantrel_store_samples: 'storeSamples',
    };
    for (const line of text.split('\n')) {
        const match = /^([a-zA-Z_:][a-zA-Z0-9_:]*)\{(.*)\}\s+(\S+)/.exec(line);
        if (!match || !(match[1] in wanted)) {
            continue;
        }
        const labels = parseLabels(match[2]);
        const index = Number(labels.index);
        if (!Number.isInteger(index)) {
            continue;
        }
        if (!bySource.has(index)) {
            bySource.set(index, { name: labels.source ?? null });
        }
        bySource.get(index)[wanted[match[1]]] = Number(match[3]);
    }
    return bySource;
}

function parseLabels(text) {
    const labels = {};
    const pattern = /([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"/g;
    for (const match of text.matchAll(pattern)) {
        labels[match[1]] = match[2].replace(/\\(.)/g, (_, c) => (c === 'n' ? '\n' : c));
    }
    return labels;
}

// The sources and their channels from GET /api/sources: a map from source index to
// {name, type, running, channels: [{key, unit, name}]}; channels is empty while a source has no
// description. null when the document is not one (a service without the route).
export function sourceDescriptions(document) {
    if (!present(document) || !Array.isArray(document.sources)) {
        return null;
    }
    const bySource = new Map();
    for (const source of document.sources) {
        if (!present(source) || !Number.isInteger(source.index)) {
            continue;
        }
        const described = source.dataDescription?.body?.channelDescriptions;
        const channels = Array.isArray(described)
            ? described.filter(present).map((c) => ({
                  key: typeof c.key === 'string' ? c.key : '',
                  unit: typeof c.unit === 'string' ? c.unit : '',
                  name: typeof c.name === 'string' ? c.name : '',
              }))
            : [];
        bySource.set(source.index, {
            name: typeof source.name === 'string' ? source.name : null,
            type: typeof source.type === 'string' ? source.type : null,
            running: source.running === true,
            channels,
        });
    }
    return bySource;
}

// A unit worth showing: not empty and not one of the "no unit" marks of recordings.
export function shownUnit(unit) {
    const trimmed = typeof unit === 'string' ? unit.trim() : '';
    return trimmed === '-' ? '' : trimmed;
}

// The caption of a channel: its key, or "Channel n" (from 1) when it has none.
export function channelLabel(channels, channelIndex) {
    const key = channels?.[channelIndex]?.key;
    return key ? key : `Channel ${channelIndex + 1}`;
}

// True for the end-of-file sample of a replay: every channel holds the end-of-file value.
export function isEndOfFileSample(values) {
    return (
        Array.isArray(values) &&
        values.length > 0 &&
        values.every((v) => (typeof v === 'number' ? END_OF_FILE_VALUES.has(v) : v === '-9999'))
    );
}

export function severityOf(message) {
    if (message.critical === true) {
        return 'critical';
    }
    return message.information === true ? 'information' : 'warning';
}

// The active self-diagnosis messages, newest first (equal times: higher code first, so the
// order does not jump between refreshes). null when the document is not one.
export function diagnosisMessages(document) {
    if (!present(document) || !Array.isArray(document.messages)) {
        return null;
    }
    return document.messages
        .filter((m) => present(m) && Number.isFinite(Number(m.code)))
        .map((m) => {
            const code = Number(m.code);
            return {
                code,
                sourceIndex: code >= 10000 ? Math.floor(code / 10000) : null,
                baseCode: code % 10000,
                severity: severityOf(m),
                timeMs: Number(m.timestamp) || 0,
                text: typeof m.messageForUI === 'string' ? m.messageForUI : String(m.messageForUI),
            };
        })
        .sort((a, b) => b.timeMs - a.timeMs || b.code - a.code);
}

// A sample's text line: "<absolute µs>;<relative s>;<channel 1>;...;<channel n>;".
// Numbers come in scientific notation; a text channel's value is the text itself.
export function parseSampleLine(line) {
    if (typeof line !== 'string') {
        return null;
    }
    const fields = line.split(';');
    if (fields.length > 0 && fields[fields.length - 1] === '') {
        fields.pop();
    }
    if (fields.length < 2 || !/^-?\d+$/.test(fields[0])) {
        return null;
    }
    const values = fields.slice(2).map((field) => {
        const number = Number(field);
        return field.trim() !== '' && Number.isFinite(number) ? number : field;
    });
    return { timeMs: Number(fields[0]) / 1000, relative: Number(fields[1]), values };
}

// The sample texts of each source from the recent-samples document: a map from source index to
// the list of texts in the order the service keeps them.
export function sampleTexts(document) {
    const bySource = new Map();
    if (!present(document)) {
        return bySource;
    }
    for (const [key, part] of Object.entries(document)) {
        const match = /^Sample for source(\d+)$/.exec(key);
        if (!match) {
            continue;
        }
        const texts = [];
        if (present(part)) {
            const entries = Object.entries(part)
                .map(([name, text]) => [Number(/^sample(\d+)$/.exec(name)?.[1]), text])
                .filter(([order, text]) => Number.isInteger(order) && typeof text === 'string')
                .sort((a, b) => a[0] - b[0]);
            for (const [, text] of entries) {
                texts.push(text);
            }
        }
        bySource.set(Number(match[1]), texts);
    }
    return bySource;
}

// The samples of one source seen so far. The service keeps only the last hundred or so texts
// and starts its list anew after that, so the page keeps its own, longer history.
//
// The end-of-file sample of a replay is no value: it is kept as a marker. It carries the time it
// was written (now), while the replayed samples carry the times of the recording, so it is
// placed at the sample that came before it in the service's list, where the file ended.
export class SampleHistory {
    constructor(limit = 240) {
        this.limit = limit;
        this.samples = [];
        // Text to sample, for every sample kept.
        this.seen = new Map();
    }

    // Adds the texts not seen before; returns true when something was added.
    add(texts) {
        let added = false;
        let before = this.lastValueTimeMs();
        for (const text of texts) {
            const sample = this.seen.has(text) ? null : parseSampleLine(text);
            if (sample) {
                const entry = isEndOfFileSample(sample.values)
                    ? { ...sample, text, endOfFile: true, writtenMs: sample.timeMs, timeMs: before ?? sample.timeMs }
                    : { ...sample, text };
                this.seen.set(text, entry);
                this.samples.push(entry);
                added = true;
            }
            // A text seen before still marks how far the file had come.
            const known = this.seen.get(text);
            if (known && !known.endOfFile) {
                before = known.timeMs;
            }
        }
        if (added) {
            // At equal times the sample comes before the end of its file.
            this.samples.sort((a, b) => a.timeMs - b.timeMs || (a.endOfFile ? 1 : 0) - (b.endOfFile ? 1 : 0));
            while (this.samples.length > this.limit) {
                this.seen.delete(this.samples.shift().text);
            }
        }
        return added;
    }

    lastValueTimeMs() {
        for (let i = this.samples.length - 1; i >= 0; --i) {
            if (!this.samples[i].endOfFile) {
                return this.samples[i].timeMs;
            }
        }
        return null;
    }

    // The points of one channel: {timeMs, value, raw}; value null where the sample had no number,
    // raw null too where it had no value at all (a source that was not connected).
    // An end-of-file sample gives {timeMs, value: null, raw: null, marker: "end of file",
    // writtenMs}.
    channel(channelIndex) {
        return this.samples.map((sample) => {
            if (sample.endOfFile) {
                return {
                    timeMs: sample.timeMs,
                    value: null,
                    raw: null,
                    marker: END_OF_FILE_TEXT,
                    writtenMs: sample.writtenMs,
                };
            }
            const value = sample.values[channelIndex];
            if (value === NO_VALUE_MARKER) {
                return { timeMs: sample.timeMs, value: null, raw: null };
            }
            return { timeMs: sample.timeMs, value: typeof value === 'number' ? value : null, raw: value };
        });
    }

    channelCount() {
        return this.samples.reduce((count, sample) => Math.max(count, sample.values.length), 0);
    }
}

const LEVEL_ORDER = ['trace', 'debug', 'info', 'warning', 'error', 'critical'];

// The level of a service-log line ("[...] [vantrel] [warning] ..."), or null.
export function logLevelOf(line) {
    const match = /\[(trace|debug|info|warning|warn|error|critical)\]/i.exec(line);
    if (!match) {
        return null;
    }
    const level = match[1].toLowerCase();
    return level === 'warn' ? 'warning' : level;
}

// The lines that contain every word of the filter (ignoring case) and have at least the given
// level ("" for any). Lines without a level (continuations) follow the line before them.
export function filterLogLines(lines, words, minimumLevel) {
    const needles = words
        .toLowerCase()
        .split(/\s+/)
        .filter((w) => w !== '');
    const floor = minimumLevel ? LEVEL_ORDER.indexOf(minimumLevel) : -1;
    const kept = [];
    let previousLevelOk = true;
    for (const line of lines) {
        const level = logLevelOf(line);
        const levelOk = level === null ? previousLevelOk : LEVEL_ORDER.indexOf(level) >= floor;
        previousLevelOk = levelOk;
        const lower = line.toLowerCase();
        if (levelOk && needles.every((n) => lower.includes(n))) {
            kept.push(line);
        }
    }
    return kept;
}

// A settings text checked before it is sent: {ok: true, value} or {ok: false, message}.
export function checkSettingsText(text) {
    let value;
    try {
        value = JSON.parse(text);
    } catch (error) {
        return { ok: false, message: `The settings are not valid JSON: ${describeJsonError(text, error)}` };
    }
    if (value === null || typeof value !== 'object' || Array.isArray(value)) {
        return { ok: false, message: 'The settings must be one JSON object ({ ... }).' };
    }
    return { ok: true, value };
}

function describeJsonError(text, error) {
    const message = String(error?.message ?? error);
    const position = /position (\d+)/.exec(message);
    if (!position || /line \d+/.test(message)) {
        return message;
    }
    const before = text.slice(0, Number(position[1]));
    const line = before.split('\n').length;
    const column = before.length - before.lastIndexOf('\n');
    return `${message} (line ${line}, column ${column})`;
}
