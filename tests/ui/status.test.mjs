// How the web UI reads the API's documents (helper/UI/public/js/status.js), in Node's test
// runner. The browser test (WebUiEndToEndTest.cpp) covers the pages against the real service;
// these cases cover what a short run does not reach: the wrap of the read counter, rebuilt
// pipelines, long sample lists, continuation lines of the log.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

// The page's module, loaded as a module whatever Node makes of a ".js" file in a folder without
// a package.json (the UI folder has none: it is served as it is).
const moduleText = readFileSync(new URL('../../helper/UI/public/js/status.js', import.meta.url));
const {
    RateMeter,
    SampleHistory,
    checkSettingsText,
    collectSources,
    diagnosisMessages,
    filterLogLines,
    parseMetrics,
    parseSampleLine,
    channelLabel,
    isEndOfFileSample,
    sampleTexts,
    shownUnit,
    sourceDescriptions,
    unambiguousSourceProviders,
} = await import(`data:text/javascript;base64,${moduleText.toString('base64')}`);
const chartText = readFileSync(new URL('../../helper/UI/public/js/chart.js', import.meta.url));
const { chartGeometry } = await import(`data:text/javascript;base64,${chartText.toString('base64')}`);

test('sources come from the four documents, a missing component as ""', () => {
    const sources = collectSources({
        sampling: {
            'DataSamplingThread::0': { 'Sampling thread ID': '41', 'Sampling type': 'OPC', 'Sampling rate': '10', 'Number of channels': '2' },
            'DataSamplingThread::1': '',
        },
        source: { 'Source::0': { 'Source name': 'OPC Source', 'Sample Number(1-10000)': '17', 'OPC Address': 'opc.tcp://h:4840' }, 'Source::1': '' },
        buffer: {
            'RingBufferMQTT:0': { 'Used size': '3', 'Volume of data in buffer >= 80% of total capacity?': 'false' },
            'RingBufferMQTT:1': { 'Used size': '0', 'Volume of data in buffer >= 80% of total capacity?': 'true' },
        },
        processing: { 'ProcessingThreadMQTT:0': { 'Processing thread ID': '42', 'Packet size': '50', 'Number of unsent samples': '12' }, 'ProcessingThreadMQTT:1': '' },
    });
    assert.equal(sources.length, 2);
    assert.deepEqual(
        {
            connected: sources[0].connected,
            type: sources[0].type,
            readCounter: sources[0].readCounter,
            bufferUsed: sources[0].bufferUsed,
            unsent: sources[0].unsentSamples,
            processing: sources[0].processingRunning,
        },
        { connected: true, type: 'OPC', readCounter: 17, bufferUsed: 3, unsent: 12, processing: true },
    );
    assert.equal(sources[1].connected, false);
    assert.equal(sources[1].processingRunning, false);
    assert.equal(sources[1].bufferHigh, true);
    assert.deepEqual(collectSources({ sampling: null, source: null, buffer: null, processing: null }), []);
});

test('samples per second follow the read counter across its wrap and restart with a new thread', () => {
    const cases = [
        // [previous counter, counter, elapsed ms, same thread, expected rate]
        [100, 300, 2000, true, 100],
        [9950, 150, 2000, true, 100], // 9950 → 10000 → 1 → 150: 200 reads
        [10000, 1, 1000, true, 1],
        [500, 500, 2000, true, 0],
        [100, 300, 2000, false, null], // a rebuilt pipeline counts from anew
        [100, 300, 60000, true, null], // too long ago to compare
    ];
    for (const [before, after, elapsed, sameThread, expected] of cases) {
        const meter = new RateMeter();
        assert.equal(meter.update(0, 7, before, 1000), null);
        assert.equal(meter.update(0, sameThread ? 7 : 8, after, 1000 + elapsed), expected, `${before} → ${after}`);
    }
});

test('a counter of /metrics only grows; a smaller value is a new process, not a wrap', () => {
    const meter = new RateMeter(null);
    meter.update(0, 'metrics', 5000, 0);
    assert.equal(meter.update(0, 'metrics', 5400, 2000), 200);
    assert.equal(meter.update(0, 'metrics', 10, 4000), null);
});

test('/metrics: the figures per source index, label values unescaped', () => {
    const figures = parseMetrics(
        [
            '# HELP vantrel_source_samples_read_total Samples read.',
            '# TYPE vantrel_source_samples_read_total counter',
            'vantrel_source_samples_read_total{source="Lathe \\"7\\" C:\\\\data",index="0"} 1234',
            'vantrel_source_connected{source="b",index="1"} 0',
            'vantrel_ring_buffer_fill_ratio{source="b",index="1"} 0.25',
            'vantrel_self_diagnosis_active_messages{severity="critical"} 2',
            'process_cpu_seconds_total 1.5',
        ].join('\n'),
    );
    assert.deepEqual([...figures.keys()], [0, 1]);
    assert.deepEqual(figures.get(0), { name: 'Lathe "7" C:\\data', samplesRead: 1234 });
    assert.deepEqual(figures.get(1), { name: 'b', connected: 0, fillRatio: 0.25 });
});

test('the document of a kind of source is used only when one running source is of that kind', () => {
    const providers = unambiguousSourceProviders([
        { index: 0, type: 'FILEIMPORT', samplingThreadId: 10 },
        { index: 1, type: 'OPC', samplingThreadId: 11 },
        { index: 2, type: 'OPC', samplingThreadId: 12 },
        { index: 3, type: 'DUMMY', samplingThreadId: null },
    ]);
    assert.deepEqual([...providers], [[0, 'FileImportSource::name']]);
});

test('self-diagnosis messages: newest first, severity from the flags', () => {
    const messages = diagnosisMessages({
        messages: [
            { code: 103, critical: false, information: false, timestamp: 1000, messageForUI: 'broker' },
            { code: 20601, critical: true, information: false, timestamp: 3000, messageForUI: 'opc' },
            { code: 802, critical: false, information: true, timestamp: 2000, messageForUI: 'ntp' },
        ],
    });
    assert.deepEqual(
        messages.map((m) => [m.code, m.severity, m.sourceIndex]),
        [[20601, 'critical', 2], [802, 'information', null], [103, 'warning', null]],
    );
    assert.deepEqual(diagnosisMessages({ messages: [] }), []);
    assert.equal(diagnosisMessages(null), null);
});

test('sample lines: numbers, texts and the lists of the recent-samples document', () => {
    assert.deepEqual(parseSampleLine('1718179200000000;1.5000;2.0000e+00;-3.1416e+00;RUN;'), {
        timeMs: 1718179200000,
        relative: 1.5,
        values: [2, -3.1416, 'RUN'],
    });
    assert.equal(parseSampleLine('garbage'), null);

    const list = {};
    for (let k = 0; k <= 100; ++k) {
        list[`sample${k}`] = `${1000000 + k * 1000};0.0000;${k}.0000e+00;`;
    }
    const texts = sampleTexts({ 'Sample for source0': list, 'Sample for source1': '' });
    assert.equal(texts.get(0).length, 101);
    assert.equal(texts.get(0)[10], '1010000;0.0000;10.0000e+00;');
    assert.deepEqual(texts.get(1), []);
});

test('the sample history keeps its own order and limit across the service emptying its list', () => {
    const history = new SampleHistory(5);
    history.add(['3000;0;3;', '1000;0;1;', '2000;0;2;']);
    assert.equal(history.add(['2000;0;2;']), false);
    history.add(['4000;0;1e-22;', '5000;0;5;', '6000;0;6;']);
    assert.deepEqual(
        history.channel(0).map((p) => p.value),
        [2, 3, null, 5, 6],
    );
});

test('the log filter: all words, a level floor, continuation lines with their first line', () => {
    const lines = [
        '[2026-12-13 10:00:00.000] [vantrel] [info] Rest server has started..',
        '[2026-12-13 10:00:01.000] [vantrel] [error] Broker at tcp://x not reachable',
        '  continuation of the error',
        '[2026-12-13 10:00:02.000] [vantrel] [warning] Rest server slow',
    ];
    const cases = [
        ['', '', 4],
        ['rest server', '', 2],
        ['REST slow', '', 1],
        ['', 'warning', 3],
        ['', 'error', 2],
        ['continuation', 'error', 1],
        ['continuation', '', 1],
    ];
    for (const [words, level, expected] of cases) {
        assert.equal(filterLogLines(lines, words, level).length, expected, `"${words}" at ${level || 'any'}`);
    }
});

test('settings text: only a JSON object goes out', () => {
    assert.equal(checkSettingsText('{"a": 1}').ok, true);
    const broken = checkSettingsText('{\n  "a": 1,\n  b: 2\n}');
    assert.equal(broken.ok, false);
    assert.match(broken.message, /not valid JSON/);
    assert.match(broken.message, /line 3/);
    assert.match(checkSettingsText('[1]').message, /one JSON object/);
    assert.match(checkSettingsText('null').message, /one JSON object/);
});

test('a source whose server is not connected is not connected, whatever its threads do', () => {
    const running = { 'Sampling thread ID': '41', 'Sampling type': 'OPC' };
    const sources = collectSources({
        sampling: { 'DataSamplingThread::0': running, 'DataSamplingThread::1': running, 'DataSamplingThread::2': running },
        source: {
            'Source::0': { 'Source name': 'OPC Source', Connection: 'not connected', 'Connection error': 'cannot connect to 127.0.0.1:4 (Connection refused): BadNotConnected' },
            'Source::1': { 'Source name': 'OPC Source', Connection: 'connected', 'Connection error': '' },
            'Source::2': { 'Source name': 'File Import Source' },
        },
        buffer: null,
        processing: null,
    });
    assert.deepEqual(
        sources.map((s) => [s.connected, s.connection, s.connectionError]),
        [
            [false, 'not connected', 'cannot connect to 127.0.0.1:4 (Connection refused): BadNotConnected'],
            [true, 'connected', null],
            [true, null, null],
        ],
    );
});

test('the sources document gives names, kinds and channels with their units', () => {
    const described = sourceDescriptions({
        sources: [
            {
                index: 0,
                name: 'Press1',
                type: 'FILEIMPORT',
                running: true,
                dataDescription: {
                    header: { key: 'DataDescription' },
                    body: { channelDescriptions: [{ key: 'Speed', unit: 'rpm', name: 'Speed' }, { key: 'State', unit: '-' }] },
                },
            },
            { index: 1, name: 'Oven', type: 'OPC', running: false, dataDescription: null },
        ],
    });
    assert.deepEqual(described.get(0), {
        name: 'Press1',
        type: 'FILEIMPORT',
        running: true,
        channels: [{ key: 'Speed', unit: 'rpm', name: 'Speed' }, { key: 'State', unit: '-', name: '' }],
    });
    assert.deepEqual(described.get(1).channels, []);
    assert.equal(sourceDescriptions(null), null);
    assert.equal(channelLabel(described.get(0).channels, 1), 'State');
    assert.equal(channelLabel(described.get(1).channels, 0), 'Channel 1');
    assert.deepEqual(['rpm', '-', ' ', '%'].map(shownUnit), ['rpm', '', '', '%']);
});

test('the end-of-file sample is a marker where its file ended, not a value', () => {
    // As the sample text carries -9999 (int), -9999.99 (double) and "-9999" (text).
    assert.equal(isEndOfFileSample([-9999, -10000, -9999]), true);
    assert.equal(isEndOfFileSample([-9999, 12, -9999]), false);
    assert.equal(isEndOfFileSample([]), false);

    const recorded = Date.UTC(2024, 5, 12, 8) * 1000; // µs of the recording's start
    const now = Date.UTC(2026, 11, 14) * 1000; // when the marker was written
    const line = (us, values) => `${us};0.0000;${values.join(';')};`;
    const history = new SampleHistory();
    history.add([line(recorded, ['1.5000e+03', 'RUN']), line(recorded + 1e6, ['1.5100e+03', 'RUN'])]);
    // The service's next list: the last sample again, then the marker repeated while idle.
    const marker = line(now, ['-9.9990e+03', '-9999']);
    history.add([line(recorded + 1e6, ['1.5100e+03', 'RUN']), marker, marker]);
    const speed = history.channel(0);
    assert.deepEqual(
        speed.map((p) => [p.timeMs, p.value, p.marker ?? null]),
        [
            [recorded / 1000, 1500, null],
            [recorded / 1000 + 1000, 1510, null],
            [recorded / 1000 + 1000, null, 'end of file'],
        ],
    );
    assert.equal(speed[2].writtenMs, now / 1000);
    assert.equal(history.channel(1)[2].marker, 'end of file');

    // The chart spans the recording's second, not the years to the marker, and marks its end.
    const geometry = chartGeometry(speed);
    assert.deepEqual([geometry.min, geometry.max], [1500, 1510]);
    assert.equal(geometry.markers.length, 1);
    assert.equal(geometry.markers[0].text, 'end of file');
    const lastX = Number(geometry.lines[0].at(-1).split(',')[0]);
    assert.equal(geometry.markers[0].x, lastX);
});
