// Drives the web UI in headless Chromium against a running vantrel. Started by
// tests/ui/WebUiEndToEndTest.cpp, which runs the service and its broker and carries out what
// this script asks for through the control folder (stop or start the broker).
//
// Usage: node ui-test.mjs --url http://127.0.0.1:PORT/ --artifacts DIR --control DIR
//        [--user NAME --password PASSWORD]
// Prints one line per step ("ok - ..." or "not ok - ..."), keeps screenshots in the artifacts
// folder and ends with status 0 only when every step passed.

import { existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { parseArgs } from 'node:util';

const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_FLAGS = [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
];
const DESKTOP = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 844 };

const { values: options } = parseArgs({
    options: {
        url: { type: 'string' },
        artifacts: { type: 'string' },
        control: { type: 'string' },
        user: { type: 'string', default: 'kelpmarrow' },
        password: { type: 'string', default: 'gravel6093#' },
    },
});
for (const required of ['url', 'artifacts', 'control']) {
    if (!options[required]) {
        console.error(`ui-test: --${required} is missing`);
        process.exit(2);
    }
}
const base = options.url.endsWith('/') ? options.url : `${options.url}/`;

let chromium;
try {
    ({ chromium } = await import('playwright-core'));
} catch (error) {
    console.error(
        `ui-test: playwright-core cannot be loaded (${error.message}); run scripts/install-browser-peer.sh`,
    );
    process.exit(3);
}
if (!existsSync(CHROMIUM)) {
    console.error(`ui-test: ${CHROMIUM} is missing; run scripts/install-deps.sh (Debian's chromium)`);
    process.exit(3);
}

mkdirSync(options.artifacts, { recursive: true });

// ---- asking the test that started us ----

let requestNumber = 0;
// Asks for an action ("stop-broker", "start-broker") and waits until it has been carried out.
async function ask(action, timeLimitMs = 30000) {
    requestNumber += 1;
    const request = join(options.control, `${requestNumber}.request`);
    const done = join(options.control, `${requestNumber}.done`);
    writeFileSync(`${request}.tmp`, action);
    renameSync(`${request}.tmp`, request);
    const deadline = Date.now() + timeLimitMs;
    while (Date.now() < deadline) {
        if (existsSync(done)) {
            const answer = readFileSync(done, 'utf8').trim();
            if (answer !== 'ok') {
                throw new Error(`the test could not ${action}: ${answer}`);
            }
            return;
        }
        await new Promise((resolve) => setTimeout(resolve, 50));
    }
    throw new Error(`the test did not carry out "${action}" within ${timeLimitMs / 1000} s`);
}

// ---- checks ----

function check(condition, message) {
    if (!condition) {
        throw new Error(message);
    }
}

// Waits until fn (run in the page) returns something true; the error names what was awaited
// and what the page showed then.
async function waitUntil(page, what, fn, arg, timeLimitMs = 20000) {
    try {
        return await page.waitForFunction(fn, arg, { timeout: timeLimitMs, polling: 200 });
    } catch (error) {
        const shown = await page
            .evaluate(() => document.querySelector('main')?.innerText.slice(0, 1500) ?? '')
            .catch(() => '(page not readable)');
        throw new Error(
            `waited ${timeLimitMs / 1000} s for ${what}; ${error.message.split('\n')[0]}\n` +
                `--- page text ---\n${shown}`,
        );
    }
}

async function shot(page, name) {
    await page.screenshot({ path: join(options.artifacts, `${name}.png`), fullPage: true });
}

const text = (page, selector) => page.locator(selector).first().innerText();

// ---- the run ----

const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
const pageErrors = [];
let current = null;

async function newPage(viewport) {
    const context = await browser.newContext({ viewport });
    const page = await context.newPage();
    page.on('pageerror', (error) => pageErrors.push(`${error.message}`));
    page.on('console', (message) => {
        if (message.type() === 'error' && !/Failed to load resource/.test(message.text())) {
            pageErrors.push(message.text());
        }
    });
    current = page;
    return page;
}

let failed = false;
async function step(name, body) {
    const started = Date.now();
    try {
        await body();
        check(pageErrors.length === 0, `the page reported errors: ${pageErrors.join(' | ')}`);
        console.log(`ok - ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
    } catch (error) {
        failed = true;
        console.log(`not ok - ${name}\n${error.message}`);
        if (current) {
            await shot(current, `failed-${name.replace(/[^a-z0-9]+/gi, '-')}`).catch(() => {});
        }
        throw error;
    }
}

async function login(page, password) {
    await page.goto(`${base}#settings`);
    await page.fill('#login-user', options.user);
    await page.fill('#login-password', password);
    await page.click('#login-form button[type=submit]');
}

async function run() {
    const page = await newPage(DESKTOP);

    await step('the overview shows the source connected with its samples per second', async () => {
        await page.goto(base);
        await waitUntil(
            page,
            'source 0 connected with a samples-per-second figure above 0',
            () => {
                const card = document.querySelector('article.source[data-index="0"]');
                const rate = card?.querySelector('.figure.rate dd')?.textContent;
                return card?.classList.contains('connected') && Number(rate) > 0;
            },
            null,
            30000,
        );
        const card = page.locator('article.source[data-index="0"]');
        check((await card.locator('.source-name').innerText()) === 'Press1', 'the source is not named Press1');
        check((await card.locator('.connection').innerText()) === 'connected', 'no "connected" badge');
        check((await card.locator('.figure.type dd').innerText()) === 'FILEIMPORT', 'the type is not FILEIMPORT');
        // "12 samples" from the buffer's document, "0.4 % full (12 samples)" where /metrics is.
        const fill = await card.locator('.figure.buffer dd').innerText();
        check(/\d+ samples?/.test(fill), `no ring-buffer fill: "${fill}"`);
        check(/^\d+$/.test(await card.locator('.figure.unsent dd').innerText()), 'no unsent samples');
        check(/^running/.test(await card.locator('.figure.processing dd').innerText()), 'processing thread not running');
        check((await text(page, '#version')) === 'version 7.8.9', `the version shows "${await text(page, '#version')}"`);
        await waitUntil(page, 'the self-diagnosis section to show a list or its empty state', () =>
            document.querySelector('#diagnosis-list, #diagnosis-empty'),
        );
        await waitUntil(page, 'the channels of source 0 by key', () =>
            document.querySelectorAll('article.source[data-index="0"] .channel-list li').length === 3);
        const channels = await card.locator('.channel-list li').allInnerTexts();
        check(/^Speed\s*\[?rpm/.test(channels[0]) && /^Temperature\s*\[?degC/.test(channels[1]) && /^State$/.test(channels[2].trim()),
            `the channels read ${JSON.stringify(channels)}`);
        await shot(page, 'overview-desktop');
    });

    await step('a source whose OPC server is not there shows as not connected, with the reason', async () => {
        const card = page.locator('article.source[data-index="2"]');
        await waitUntil(page, 'source 2 with the reason its server is not connected', () => {
            const c = document.querySelector('article.source[data-index="2"]');
            return c?.querySelector('.connection-error')?.textContent.includes('Connection refused');
        }, null, 30000);
        check((await card.locator('.source-name').innerText()) === 'Mill3', 'source 2 is not named Mill3');
        check(await card.evaluate((c) => c.classList.contains('disconnected')), 'the card is not marked disconnected');
        check((await card.locator('.connection').innerText()) === 'not connected', 'no "not connected" badge');
        check((await card.locator('.figure.rate dd').innerText()) === '0', 'a read rate for a source that reads nothing');
        check((await card.locator('.figure.rate dt').innerText()) === 'Read samples per second', 'the rate is not of read samples');
        check((await card.locator('.channel-list li').first().innerText()).startsWith('Spindle'), 'the OPC channel is not named');
    });

    await step('the samples page draws a chart per numeric channel', async () => {
        await page.goto(`${base}#samples`);
        await waitUntil(
            page,
            'lines in the charts of both numeric channels of source 0',
            () => {
                const section = document.querySelector('section.source-samples[data-index="0"]');
                const lines = section?.querySelectorAll('figure.channel svg.chart polyline') ?? [];
                return lines.length === 2 && [...lines].every((l) => l.getAttribute('points').split(' ').length >= 2);
            },
            null,
            30000,
        );
        const channels = await page.locator('section.source-samples[data-index="0"] figure.channel').count();
        check(channels === 3, `${channels} channel figures instead of 3`);
        const state = await text(page, 'section.source-samples[data-index="0"] figure.channel[data-channel="2"] .latest');
        check(['RUN', 'IDLE'].includes(state), `the text channel shows "${state}"`);
        const names = await page.locator('section.source-samples[data-index="0"] .channel-name').allInnerTexts();
        check(/^Speed/.test(names[0]) && /^Temperature/.test(names[1]) && /^State/.test(names[2]),
            `the channels are captioned ${JSON.stringify(names)}`);
        const units = await page.locator('section.source-samples[data-index="0"] .channel-name .unit').allInnerTexts();
        check(JSON.stringify(units) === '["rpm","degC"]', `the units read ${JSON.stringify(units)}`);
        await shot(page, 'samples-desktop');
    });

    await step('the end of a replayed file is a marker on the chart, not a value', async () => {
        const zone = 'section.source-samples[data-index="1"] figure.channel[data-channel="0"]';
        await waitUntil(page, 'the end of the oven replay', (selector) =>
            document.querySelector(`${selector} .latest`)?.textContent === 'end of file', zone, 60000);
        check((await text(page, 'section.source-samples[data-index="1"] h2')) === 'Oven2', 'source 1 is not named Oven2');
        check((await text(page, `${zone} .channel-name`)).startsWith('Zone'), 'the zone channel is not named');
        check(await page.locator(`${zone} svg.chart line.chart-marker`).count() === 1, 'no marker line on the chart');
        check((await text(page, `${zone} .chart-marker-label`)) === 'end of file', 'the marker is not labelled');
        check(await page.locator(`${zone} svg.chart polyline`).count() >= 1, 'the replayed values are not charted');
        // The values' range and the time the chart covers are the recording's, not the marker's.
        const range = await text(page, `${zone} .range`);
        const over = /over (\d+) s/.exec(range);
        check(!/-9999|-10000/.test(range) && /^18\d/.test(range), `the chart's range reads "${range}"`);
        check(!over || Number(over[1]) < 60, `the chart covers "${range}"`);
        const door = 'section.source-samples[data-index="1"] figure.channel[data-channel="1"]';
        check((await text(page, `${door} .latest`)) === 'end of file', 'the text channel shows the marker as a value');
        await shot(page, 'samples-end-of-file');
    });

    await step('the service-log tail refreshes and its filter narrows it', async () => {
        await page.goto(`${base}#log`);
        await page.selectOption('#log-count', '5000');
        await waitUntil(page, 'the start line in the log tail', () =>
            document.querySelector('#log-lines')?.textContent.includes('Application has been started'),
        );
        const before = (await text(page, '#log-lines')).split('\n').length;
        await page.fill('#log-filter', 'Rest server');
        const shown = (await text(page, '#log-lines')).split('\n');
        check(shown.length > 0 && shown.length < before, `the filter kept ${shown.length} of ${before} lines`);
        const hasWords = (line) => ['rest', 'server'].every((w) => line.toLowerCase().includes(w));
        check(shown.every(hasWords), `a line without the filter words: ${shown.find((l) => !hasWords(l))}`);
        check(/\d+ of \d+ lines/.test(await text(page, '#log-summary')), 'the summary does not count the filtered lines');
        await shot(page, 'log-desktop');
        await page.fill('#log-filter', '');
        const summary = await text(page, '#log-summary');
        await waitUntil(page, 'an automatic refresh of the tail', (s) => document.querySelector('#log-summary').textContent !== s, summary, 10000);
    });

    await step('a broker outage appears in the self-diagnosis and goes once the broker is back', async () => {
        await page.goto(`${base}#overview`);
        await waitUntil(page, 'the overview', () => document.querySelector('article.source[data-index="0"]'));
        await ask('stop-broker');
        await waitUntil(page, 'message 103 in the self-diagnosis list', () => document.querySelector('li.diagnosis[data-code="103"]'), null, 60000);
        const row = page.locator('li.diagnosis[data-code="103"]');
        check((await row.locator('.severity').innerText()).length > 0, 'message 103 has no severity');
        check(/\d{4}-\d\d-\d\d \d\d:\d\d:\d\d/.test(await row.locator('.when').innerText()), 'message 103 has no time');
        check((await row.locator('.text').innerText()).length > 10, 'message 103 has no text');
        await shot(page, 'overview-broker-away');
        await ask('start-broker');
        await waitUntil(page, 'message 103 to go', () => !document.querySelector('li.diagnosis[data-code="103"]'), null, 60000);
    });

    await step('a wrong password is refused', async () => {
        await login(page, 'not-the-password');
        await waitUntil(page, 'the refusal', () => document.querySelector('#login-message').textContent.includes('Wrong user name or password'));
        check(await page.locator('#admin').isHidden(), 'the settings show without a login');
        await shot(page, 'login-refused');
    });

    await step('the login with the default password opens the settings, passwords shown as ***', async () => {
        await login(page, options.password);
        await waitUntil(page, 'the settings in the editor', () => document.querySelector('#settings-text').value.includes('vantrelSources'));
        const settings = JSON.parse(await page.inputValue('#settings-text'));
        check(settings.expert.restFullService.settingsPassword === '***', 'the password hash is not shown as ***');
        check(settings.statusMonitor.postgres.password === '***', 'the database password is not shown as ***');
    });

    await step('settings that do not parse are refused with a clear message', async () => {
        let posted = 0;
        const count = (request) => {
            if (request.url().includes('/api/setSettings')) posted += 1;
        };
        page.on('request', count);
        const good = await page.inputValue('#settings-text');
        await page.fill('#settings-text', good.replace('"vantrelSources"', 'vantrelSources'));
        await page.click('#settings-save');
        const message = await text(page, '#settings-message');
        check(/not valid JSON/.test(message) && /Nothing was saved/.test(message), `the message reads "${message}"`);
        await page.fill('#settings-text', '[1, 2]');
        await page.click('#settings-save');
        check(/one JSON object/.test(await text(page, '#settings-message')), 'an array is not refused as settings');
        page.off('request', count);
        check(posted === 0, 'settings that do not parse were sent');
        await page.fill('#settings-text', good);
    });

    await step('a settings change is saved and still there after a reload', async () => {
        const settings = JSON.parse(await page.inputValue('#settings-text'));
        check(settings.expert.internalTests.thresholdCPUPercentage === 50, 'unexpected CPU threshold before');
        settings.expert.internalTests.thresholdCPUPercentage = 73;
        await page.fill('#settings-text', JSON.stringify(settings, null, 3));
        await page.click('#settings-save');
        await waitUntil(page, 'the save to be confirmed', () => /^Saved at/.test(document.querySelector('#settings-message').textContent));
        await page.reload();
        await page.goto(`${base}#settings`);
        await waitUntil(page, 'the reloaded settings', () => document.querySelector('#settings-text').value.includes('vantrelSources'));
        const reloaded = JSON.parse(await page.inputValue('#settings-text'));
        check(reloaded.expert.internalTests.thresholdCPUPercentage === 73, 'the change is not there after a reload');
        await shot(page, 'settings-desktop');
    });

    await step('a refused server certificate is trusted with one click', async () => {
        await waitUntil(page, 'the certificate lists', () =>
            document.querySelector('table[data-list="Refused servers"] caption')?.textContent === 'Refused servers: 1');
        check((await text(page, 'table[data-list="Refused servers"]')).includes('ui-test-server'),
            'the refused certificate is not named');
        check((await text(page, 'table[data-list^="Own"] caption')) === 'Own (sent to every OPC server): 1',
            'the own certificate is not listed');
        await page.click('table[data-list="Refused servers"] button');
        await waitUntil(page, 'the certificate to be trusted', () =>
            document.querySelector('table[data-list="Trusted servers"] caption')?.textContent === 'Trusted servers: 1' &&
            document.querySelector('#certificates-message').textContent.startsWith('Trusted.'));
        check((await text(page, 'table[data-list="Refused servers"] caption')) === 'Refused servers: 0',
            'the certificate is still listed as refused');
        await shot(page, 'certificates-desktop');
    });

    await step('the password change refuses a wrong current password and takes the right one', async () => {
        await page.fill('#password-old', 'wrong-one');
        await page.fill('#password-new', 'new-secret-1');
        await page.fill('#password-repeat', 'new-secret-1');
        await page.click('#password-form button[type=submit]');
        await waitUntil(page, 'the refusal', () => document.querySelector('#password-message').textContent.includes('current password is wrong'));
        await page.fill('#password-old', options.password);
        await page.fill('#password-new', 'new-secret-1');
        await page.fill('#password-repeat', 'new-secret-2');
        await page.click('#password-form button[type=submit]');
        check((await text(page, '#password-message')).includes('differ'), 'two different new passwords not refused');
        await page.fill('#password-repeat', 'new-secret-1');
        await page.click('#password-form button[type=submit]');
        await waitUntil(page, 'the change to be confirmed', () => document.querySelector('#password-message').textContent.includes('Password changed'));
        const other = await newPage(DESKTOP);
        await login(other, options.password);
        await waitUntil(other, 'the old password to be refused', () => document.querySelector('#login-message').textContent.includes('Wrong'));
        await login(other, 'new-secret-1');
        await waitUntil(other, 'the settings after a login with the new password', () => document.querySelector('#settings-text').value.includes('vantrelSources'));
        await other.context().close();
        current = page;
    });

    await step('the logout button ends the session', async () => {
        await page.goto(`${base}#settings`);
        await waitUntil(page, 'the settings', () => !document.querySelector('#admin').hidden);
        check(await page.locator('#logout').isVisible(), 'no logout button while logged in');
        const session = (await page.context().cookies()).find((c) => c.name === 'vantrel_session');
        check(session, 'no session cookie before the logout');
        await page.click('#logout');
        await waitUntil(page, 'the login form after the logout', () =>
            !document.querySelector('#login-form').hidden && document.querySelector('#admin').hidden);
        check((await text(page, '#login-message')).includes('logged out'), 'the logout is not confirmed');
        check(await page.locator('#logout').isHidden(), 'the logout button stays after the logout');
        // The session is over at the service too, not just on the page. (Asked outside the page: a
        // refusal there would make the browser ask for a password.)
        check(!(await page.context().cookies()).some((c) => c.name === 'vantrel_session'), 'the cookie stays after the logout');
        const refused = await page.context().request.get(`${base}api/getSettings`, {
            headers: { Cookie: `vantrel_session=${session.value}` },
        });
        check(refused.status() === 401, `the old session still reads the settings (${refused.status()})`);
        await login(page, 'new-secret-1');
        await waitUntil(page, 'the settings after logging in again', () => document.querySelector('#settings-text').value.includes('vantrelSources'));
    });

    await step('the phone layout has no horizontal scrolling', async () => {
        const phone = await newPage(PHONE);
        const pages = [
            ['overview', () => document.querySelector('article.source[data-index="0"]')],
            ['samples', () => document.querySelector('svg.chart polyline')],
            ['log', () => document.querySelector('#log-lines').textContent.length > 0],
            ['settings', () => !document.querySelector('#login-form').hidden],
        ];
        for (const [view, ready] of pages) {
            await phone.goto(`${base}#${view}`);
            await waitUntil(phone, `the ${view} page on a phone`, ready);
            await phone.waitForTimeout(300);
            await assertNoSideways(phone, view);
            await shot(phone, `${view}-phone`);
        }
        await login(phone, 'new-secret-1');
        await waitUntil(phone, 'the settings on a phone', () => document.querySelector('#settings-text').value.includes('vantrelSources'));
        await assertNoSideways(phone, 'settings after the login');
        await shot(phone, 'settings-phone-logged-in');
        await phone.context().close();
        current = page;
    });

    await step('the restart asks first, and the page then says that the service does not answer', async () => {
        await page.goto(`${base}#settings`);
        await waitUntil(page, 'the settings', () => !document.querySelector('#admin').hidden);
        await page.click('#restart');
        check(await page.locator('#restart-dialog').isVisible(), 'no confirmation before the restart');
        await page.click('#restart-dialog button[value=cancel]');
        check(await page.locator('#restart-dialog').isHidden(), 'the confirmation stays open after Cancel');
        await page.waitForTimeout(2500);
        check(await page.locator('#service-state').isHidden(), 'the service went away although the restart was cancelled');
        await page.click('#restart');
        await page.click('#restart-confirm');
        await waitUntil(page, 'the restart to be accepted', () => document.querySelector('#restart-message').textContent.includes('stops in a moment'));
        await page.click('nav.tabs a[data-view=overview]');
        await waitUntil(page, 'the notice that the service does not answer', () => {
            const banner = document.querySelector('#service-state');
            return banner && !banner.hidden && banner.textContent.includes('The service does not answer');
        }, null, 30000);
        await shot(page, 'service-not-answering');
    });
}

async function assertNoSideways(page, what) {
    const widths = await page.evaluate(() => ({
        scroll: document.documentElement.scrollWidth,
        client: document.documentElement.clientWidth,
    }));
    check(widths.scroll <= widths.client, `the ${what} page scrolls sideways on a phone: ${widths.scroll} px wide in ${widths.client} px`);
}

try {
    await run();
} catch {
    // already reported by its step
} finally {
    await browser.close();
}
console.log(failed ? 'ui-test: FAILED' : 'ui-test: every step passed');
process.exit(failed ? 1 : 0);
